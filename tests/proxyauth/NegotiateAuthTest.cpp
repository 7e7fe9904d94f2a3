/*
 * Plays both ends of Negotiate proxy authentication in one process: the client under test produces
 * a header and a GSSAPI acceptor judges the token in it. Each fixture test gets its own Kerberos
 * realm, whose environment variables lead client and acceptor to the same configuration, ticket
 * cache and keytab. Handshake carries tokens between the two, in base64 as the headers do, until
 * the acceptor completes or refuses. Other tests call the client directly to check how it fails,
 * and that its error text repeats no password or token.
 */
#include "service/proxy/NegotiateAuth.h"

#include <gssapi/gssapi.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "KerberosRealm.h"
#include "service/proxy/Base64.h"
#include "support/ScopedEnvironment.h"

namespace {

using zel::NegotiateAuth;
using zel::ProxyAuthTarget;
using zeltest::KerberosRealm;

constexpr const char kProxyHost[] = "localhost";
// The trailing space belongs to the prefix, so sizeof kScheme - 1, which is 10, is the offset
// where the base64 text begins.
constexpr const char kScheme[] = "Negotiate ";
// SPNEGO with Kerberos needs one leg, two where the acceptor answers back.
constexpr int kLegLimit = 4;

// The proxy's side: the service's key from the realm's keytab (KRB5_KTNAME),
// gss_accept_sec_context on each token the client sends.
class Acceptor {
public:
    // Releases whichever handles are set; a handshake that stopped halfway can leave a context
    // behind. The minor status is required by the calls and not looked at.
    ~Acceptor() {
        OM_uint32 minor = 0;
        if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
        if (client_ != GSS_C_NO_NAME) gss_release_name(&minor, &client_);
    }

    // The token to send back (may be empty); major status in major.
    std::string Accept(const std::string& token, OM_uint32& major) {
        // The GSSAPI buffer type has no const pointer, though the call only reads the input token.
        gss_buffer_desc input{token.size(), const_cast<char*>(token.data())};
        gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        // The next call overwrites client_, so the name from an earlier leg is released first or
        // it would leak.
        if (client_ != GSS_C_NO_NAME) gss_release_name(&minor, &client_);
        // context_ is both input and output: empty on the first leg, then the handle that the next
        // leg continues. GSS_C_NO_CREDENTIAL selects the default acceptor credentials, which come
        // from the keytab in KRB5_KTNAME.
        major = gss_accept_sec_context(&minor, &context_, GSS_C_NO_CREDENTIAL, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                       &client_, nullptr, &output, nullptr, nullptr, nullptr);
        // Copied before the library's buffer is released. It is returned whatever the status,
        // since a refusal can carry a token too.
        std::string reply(static_cast<const char*>(output.value), output.length);
        gss_release_buffer(&minor, &output);
        return reply;
    }

    std::string ClientName() const {
        // Empty until an Accept has yielded a name. Otherwise the display form, user@REALM, which
        // the tests compare with UserPrincipal().
        if (client_ == GSS_C_NO_NAME) return {};
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_name(&minor, client_, &text, nullptr))) return {};
        std::string name(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
        return name;
    }

private:
    // Lives across Accept calls, so one Acceptor serves one handshake.
    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
    gss_name_t client_ = GSS_C_NO_NAME;
};

// The token of a "Negotiate <base64>" header value; nothing when it is not one.
std::optional<std::string> TokenOf(const std::string& authorization) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. For "Negotiate YWJj" the part from offset 10 is decoded, giving "abc".
    if (authorization.rfind(kScheme, 0) != 0) return std::nullopt;
    return zel::Base64Decode(authorization.substr(sizeof kScheme - 1));
}

class NegotiateAuthTest : public ::testing::Test {
protected:
    // The tools are checked before a realm is built from them. A new realm for each test also
    // means that the ticket cache is empty until the test calls Kinit.
    void SetUp() override {
        ZEL_REQUIRE_KERBEROS_REALM();
        realm_ = std::make_unique<KerberosRealm>();
    }

    ProxyAuthTarget Target(const std::string& password = {}) const {
        // Without a password the user is left empty too, which makes the client use the ticket
        // cache.
        return ProxyAuthTarget{kProxyHost, "tunnel.example:443", password.empty() ? "" : realm_->User(), password};
    }

    // Runs the handshake to the end: the acceptor's major status of the last
    // leg (GSS_S_FAILURE where the client stopped answering), the client's
    // failure text in error.
    OM_uint32 Handshake(NegotiateAuth& client, Acceptor& acceptor, std::string& error) {
        // The empty challenge of the first leg stands for a proxy that names the scheme and sends
        // no token yet.
        std::string challenge;
        OM_uint32 major = GSS_S_FAILURE;
        for (int leg = 0; leg < kLegLimit; ++leg) {
            std::string authorization;
            if (!client.Answer(challenge, authorization, error)) return GSS_S_FAILURE;
            const std::optional<std::string> token = TokenOf(authorization);
            if (!token) {
                ADD_FAILURE() << "not a Negotiate header: " << authorization;
                return GSS_S_FAILURE;
            }
            const std::string reply = acceptor.Accept(*token, major);
            challenge = zel::Base64Encode(reply.data(), reply.size());
            // A refusal is also played back to the client, which must give up and leave its reason
            // in error rather than produce another header.
            if (GSS_ERROR(major)) {
                // The proxy's 407 then, with its rejecting token where it has one.
                EXPECT_FALSE(client.Answer(challenge, authorization, error)) << "answered a refusal";
                return major;
            }
            // Only GSS_S_CONTINUE_NEEDED leads to another leg. On completion the acceptor's last
            // token is not passed back to the client.
            if (major != GSS_S_CONTINUE_NEEDED) return major;
        }
        ADD_FAILURE() << "no end after " << kLegLimit << " legs";
        return major;
    }

    // GoogleTest makes a new fixture object per test, so the realm and its environment settings
    // end with the test.
    std::unique_ptr<KerberosRealm> realm_;
};

TEST_F(NegotiateAuthTest, TicketCacheOfTheHostUserAuthenticatesIt) {
    realm_->Kinit();
    NegotiateAuth client(Target());
    EXPECT_STREQ(client.Name(), "Negotiate");
    EXPECT_TRUE(client.ConnectionBound());
    Acceptor acceptor;
    std::string error;
    EXPECT_EQ(Handshake(client, acceptor, error), GSS_S_COMPLETE) << error;
    EXPECT_EQ(acceptor.ClientName(), realm_->UserPrincipal());
}

TEST_F(NegotiateAuthTest, PasswordAuthenticatesWithoutTouchingTheTicketCache) {
    NegotiateAuth client(Target(realm_->Password()));
    Acceptor acceptor;
    std::string error;
    EXPECT_EQ(Handshake(client, acceptor, error), GSS_S_COMPLETE) << error;
    EXPECT_EQ(acceptor.ClientName(), realm_->UserPrincipal());
    // No Kinit ran, so the file could exist only if the client had stored its ticket there. The
    // first five characters, "FILE:", are cut off to get the path.
    EXPECT_FALSE(std::filesystem::exists(realm_->TicketCache().substr(sizeof "FILE:" - 1)));
}

struct FailureCase {
    const char* name;
    bool kinit;             // a ticket in the cache first
    const char* password;   // empty: the ticket cache
    const char* proxyHost;  // the service is HTTP@proxyHost
    const char* expected;   // in the failure text
};

// The parameter interface is added on its own because TestWithParam would bring in ::testing::Test
// a second time, next to the one from the fixture.
class NegotiateAuthFailureTest : public NegotiateAuthTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NegotiateAuthFailureTest, FirstAnswerFailsWithTheSchemeAndTheReasonAndNoSecret) {
    const FailureCase& failure = GetParam();
    if (failure.kinit) realm_->Kinit();
    NegotiateAuth client(ProxyAuthTarget{failure.proxyHost, "tunnel.example:443",
                                         *failure.password ? realm_->User() : "", failure.password});
    std::string authorization;
    std::string error;
    EXPECT_FALSE(client.Answer("", authorization, error));
    // A failed answer must leave the header empty, so that a caller has nothing to send by
    // mistake.
    EXPECT_TRUE(authorization.empty()) << authorization;
    EXPECT_EQ(error.rfind("Negotiate proxy authentication: ", 0), 0u) << error;
    EXPECT_NE(error.find(failure.expected), std::string::npos) << error;
    // Searching for an empty string finds it at position 0, so without this guard the cases that
    // use the ticket cache would fail.
    if (*failure.password) {
        EXPECT_EQ(error.find(failure.password), std::string::npos) << error;
    }
    RecordProperty("failure", error);
}

// UnknownService does have a valid ticket for the user, but the realm holds no principal for that
// host, so it fails one step later than the other two.
INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiateAuthFailureTest,
    ::testing::Values(
        FailureCase{"NoTicketCache", false, "", kProxyHost, "no ticket cache or credentials of the host user"},
        FailureCase{"WrongPassword", false, "not-the-password-41", kProxyHost,
                    "cannot acquire credentials for \"zeluser\" with its password: "},
        FailureCase{"UnknownService", true, "", "unknown.zel.test", "HTTP@unknown.zel.test"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(NegotiateAuthTest, TicketCacheIsTheOneKrb5ccnameNames) {
    realm_->Kinit();
    std::string authorization;
    std::string error;
    {
        // Overrides the realm's own KRB5CCNAME until the end of this block. The client made after
        // it must find the ticket from Kinit again, which shows that the variable alone made the
        // difference.
        zeltest::ScopedEnvironment environment;
        environment.Set("KRB5CCNAME", "FILE:" + realm_->Folder() + "/no-such-cache");
        NegotiateAuth elsewhere(Target());
        EXPECT_FALSE(elsewhere.Answer("", authorization, error));
        EXPECT_NE(error.find("no ticket cache or credentials of the host user"), std::string::npos) << error;
    }
    NegotiateAuth client(Target());
    EXPECT_TRUE(client.Answer("", authorization, error)) << error;
}

// The chooser tries the scheme wherever there is a proxy host to name the
// service after; what credentials there are, the first answer finds out.
TEST(NegotiateAuthChoice, AvailableWhereTheProxyHostIsNamed) {
    // This test builds no realm, so it runs without the Kerberos tools. The first target has no
    // credentials and is still accepted; the second has them but no proxy host, and is not.
    EXPECT_TRUE(NegotiateAuth::Available(ProxyAuthTarget{kProxyHost, "tunnel.example:443", "", ""}));
    EXPECT_FALSE(NegotiateAuth::Available(ProxyAuthTarget{"", "tunnel.example:443", "zeluser", "secret"}));
}

TEST_F(NegotiateAuthTest, ProxyThatAsksAgainWithoutATokenRefusedTheCredentials) {
    realm_->Kinit();
    NegotiateAuth client(Target());
    std::string authorization;
    std::string error;
    ASSERT_TRUE(client.Answer("", authorization, error)) << error;
    const std::string token = authorization.substr(sizeof kScheme - 1);
    std::string again;
    // The same empty challenge that started the handshake means a refusal once a token has been
    // sent, so the client has to remember that it already answered.
    EXPECT_FALSE(client.Answer("", again, error));
    EXPECT_NE(error.find("Negotiate proxy authentication: the proxy refused the credentials for HTTP@localhost"),
              std::string::npos)
        << error;
    // The token counts as a secret as well and must not be quoted in the error text.
    EXPECT_EQ(error.find(token), std::string::npos);
}

TEST_F(NegotiateAuthTest, ProxyTokenThatIsNotBase64OrNotSpnegoEndsTheHandshake) {
    realm_->Kinit();
    // The first string fails at base64 decoding. The second decodes, but its content is not a
    // SPNEGO token, so the failure comes from GSSAPI instead.
    for (const char* challenge : {"%%%not-base64", "AAAAAAAAAAAA"}) {
        // A failed handshake is over, so each challenge gets a new client, which must send its
        // first token before the bad reply means anything.
        NegotiateAuth client(Target());
        std::string authorization;
        std::string error;
        ASSERT_TRUE(client.Answer("", authorization, error)) << error;
        EXPECT_FALSE(client.Answer(challenge, authorization, error)) << challenge;
        EXPECT_EQ(error.rfind("Negotiate proxy authentication: ", 0), 0u) << error;
        EXPECT_EQ(error.find(challenge), std::string::npos) << error;
    }
}

}  // namespace
