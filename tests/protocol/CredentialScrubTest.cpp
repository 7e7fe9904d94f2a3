#include "service/proxy/CredentialScrub.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/LogText.h"
#include "service/proxy/Base64.h"

namespace {

using zel::CredentialScrub;

std::string Base64(const std::string& text) { return zel::Base64Encode(text.data(), text.size()); }

struct ScrubCase {
    const char* name;
    std::string password;
    std::string reply;  // as the proxy sent it
};

class CredentialScrubTest : public ::testing::TestWithParam<ScrubCase> {};

// Whatever the proxy sends back, neither the password nor its Base64 forms
// reach the shown text, raw or escaped; the rest stays readable.
TEST_P(CredentialScrubTest, ReflectedCredentialsNeverShow) {
    const ScrubCase& c = GetParam();
    const CredentialScrub scrub("alice", c.password);
    const std::string shown = scrub.Shown(c.reply);
    for (const std::string& secret : {c.password, zel::LogText(c.password, c.password.size()),
                                      Base64("alice:" + c.password), Base64(c.password)}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    }
    EXPECT_EQ(shown.find_first_of("\r\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.rfind("HTTP/1.1 ", 0), 0u) << shown;
    EXPECT_NE(shown.find(CredentialScrub::kHidden), std::string::npos) << shown;
}

const std::string kPassword = "Zel-Proxy-Passw0rd-5177";

std::string Reflected(const std::string& password) {
    return "HTTP/1.1 403 Forbidden\r\nX-Request: CONNECT 10.0.0.1:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
           Base64("alice:" + password) + "\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CredentialScrubTest,
    ::testing::Values(
        ScrubCase{"BasicToken", kPassword, Reflected(kPassword)},
        ScrubCase{"PlainPassword", kPassword, "HTTP/1.1 407 no\r\nX-Seen: alice:" + kPassword + "\r\n\r\n"},
        ScrubCase{"PasswordTwiceAndBase64Alone",
                  kPassword, "HTTP/1.1 401 x " + kPassword + kPassword + " " + Base64(kPassword) + "\r\n\r\n"},
        ScrubCase{"PasswordWithControlBytes", "pw\r\n\x1b-secret", "HTTP/1.1 403 pw\r\n\x1b-secret\r\n\r\n"},
        // Escaping must not turn other bytes into the password's escaped form.
        ScrubCase{"PasswordWithBackslash", "back\\slash-pw", "HTTP/1.1 403 back\\slash-pw and back\\\\slash-pw\r\n"},
        // The shown text is cut 10 bytes into the token.
        ScrubCase{"CutInsideTheToken", kPassword,
                  "HTTP/1.1 403 " + std::string(CredentialScrub::kShownBytes - 23, '.') +
                      Base64("alice:" + kPassword) + "\r\n\r\n"}),
    [](const ::testing::TestParamInfo<ScrubCase>& info) { return std::string(info.param.name); });

TEST(CredentialScrubTest, PrintableReplyIsShownWholeAndLongEscapesStayWithinTheLine) {
    const CredentialScrub none;
    const std::string printable(CredentialScrub::kShownBytes, 'p');
    EXPECT_EQ(none.Shown(printable), printable);
    const std::string controls(CredentialScrub::kShownBytes, '\x01');
    const std::string shown = none.Shown(controls);
    EXPECT_LE(shown.size(), CredentialScrub::kShownChars + 32);
    EXPECT_EQ(shown.rfind("\\x01\\x01", 0), 0u);
    EXPECT_NE(shown.find("(1024 bytes)"), std::string::npos) << shown;
}

// Tokens of every scheme stay out of the log, even without a password to
// look for (Negotiate from a ticket cache); realms and nonces still show.
TEST(CredentialScrubTest, AuthenticationHeaderTokensNeverShow) {
    struct Case {
        std::string header;  // as the proxy sent it, reflected or its own
        std::string shown;   // how the shown line reads
    };
    const std::string ntlm = "TlRMTVNTUAADAAAAGAAYAEAAAAA=";
    const std::string negotiate = "YIIGhgYJKoZIhvcSAQICAQBuggZ1MIIGcaADAgEFoQMCAQ6iBwMFACAAAACjggSK";
    const std::string digestResponse = "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1";
    const std::vector<Case> cases{
        {"Proxy-Authorization: NTLM " + ntlm, "Proxy-Authorization: NTLM ***"},
        {"proxy-authorization:Negotiate " + negotiate, "proxy-authorization: Negotiate ***"},
        {"Proxy-Authorization: Digest username=\"Mufasa\", response=\"" + digestResponse +
             "\", cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv\"",
         "Proxy-Authorization: Digest ***"},
        {"Proxy-Authenticate: Negotiate " + negotiate, "Proxy-Authenticate: Negotiate ***"},
        {"Proxy-Authenticate: NTLM " + ntlm + ", Basic realm=\"corp\"", "Proxy-Authenticate: NTLM ***, Basic realm=\"corp\""},
        {"Proxy-Authenticate: Digest realm=\"corp\", nonce=\"abc\", qop=\"auth\"",
         "Proxy-Authenticate: Digest realm=\"corp\", nonce=\"abc\", qop=\"auth\""},
        {"Proxy-Authenticate: NTLM", "Proxy-Authenticate: NTLM"},
        // A reply cut inside the header: what arrived is hidden too.
        {"Proxy-Authorization: NTLM " + ntlm.substr(0, 12), "Proxy-Authorization: NTLM ***"},
    };
    const CredentialScrub noPassword;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string shown = noPassword.Shown("HTTP/1.1 407 x\r\n" + c.header + "\r\nVia: 1.1 p\r\n");
        EXPECT_EQ(shown, zel::LogText("HTTP/1.1 407 x\r\n" + c.shown + "\r\nVia: 1.1 p\r\n", CredentialScrub::kShownBytes));
        for (const std::string& token : {ntlm, ntlm.substr(0, 12), negotiate, digestResponse})
            EXPECT_EQ(shown.find(token), std::string::npos) << shown;
    }
}

}  // namespace
