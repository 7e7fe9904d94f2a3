#include "service/proxy/ProxyChallenge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/proxy/ProxyReplyHead.h"

namespace zel {
namespace {

struct ListCase {
    std::string value;
    std::vector<ProxyChallenge> expected;
};

TEST(ProxyChallengeTest, ListsSplitIntoChallengesAtSchemeTokens) {
    const std::vector<ListCase> cases{
        {"Basic realm=\"squid\"", {{"Basic", "realm=\"squid\""}}},
        {"NTLM", {{"NTLM", ""}}},
        {"Negotiate YIIBhgYGKwYBBQUCoIIBejCC==", {{"Negotiate", "YIIBhgYGKwYBBQUCoIIBejCC=="}}},
        // Two challenges in one header; the comma inside the quoted realm does not split.
        {"Basic realm=\"a, b\", Digest realm=\"r\", qop=\"auth,auth-int\", nonce=\"n\"",
         {{"Basic", "realm=\"a, b\""}, {"Digest", "realm=\"r\", qop=\"auth,auth-int\", nonce=\"n\""}}},
        {"ntlm, negotiate", {{"ntlm", ""}, {"negotiate", ""}}},
        {" , Digest  nonce=\"x\"  ,, stale=true", {{"Digest", "nonce=\"x\", stale=true"}}},
        // A token68 that ends in "=" stays the scheme's.
        {"NTLM TlRMTVNTUAACAAAA=, Basic realm=\"x\"", {{"NTLM", "TlRMTVNTUAACAAAA="}, {"Basic", "realm=\"x\""}}},
        {"", {}},
        {"realm=\"orphan\"", {}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.value);
        const std::vector<ProxyChallenge> parsed = ParseChallengeList(c.value);
        ASSERT_EQ(parsed.size(), c.expected.size());
        for (size_t i = 0; i < parsed.size(); ++i) {
            EXPECT_EQ(parsed[i].scheme, c.expected[i].scheme);
            EXPECT_EQ(parsed[i].params, c.expected[i].params);
        }
    }
}

TEST(ProxyChallengeTest, AuthParamsAreUnquotedWithLowerCaseNames) {
    const auto params =
        ParseAuthParams("Realm=\"a \\\"quoted\\\", realm\", NONCE=abc, qop=\"auth, auth-int\", nonce=\"second\", junk");
    EXPECT_EQ(params.at("realm"), "a \"quoted\", realm");
    EXPECT_EQ(params.at("nonce"), "abc");  // the first of a repeated name
    EXPECT_EQ(params.at("qop"), "auth, auth-int");
    EXPECT_EQ(params.count("junk"), 0u);
    EXPECT_TRUE(SameScheme("dIGEST", "Digest"));
    EXPECT_FALSE(SameScheme("Digest", "Digestive"));
}

TEST(ProxyReplyHeadTest, ReadsEveryChallengeAndWhetherTheConnectionIsReusable) {
    struct Case {
        std::string text;
        unsigned status;
        size_t challenges;
        bool reusable;
    };
    const std::string kBody = "0123456789";
    const std::vector<Case> cases{
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nproxy-authenticate: "
         "Negotiate\r\nContent-Length: 10\r\n\r\n" + kBody,
         407, 2, true},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nContent-Length: 10\r\nConnection: close\r\n\r\n", 407, 1, false},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nProxy-Connection: Close\r\nContent-Length: 0\r\n\r\n", 407, 1, false},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nTransfer-Encoding: chunked\r\n\r\n", 407, 1, false},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n\r\n", 407, 1, false},  // body runs to the close
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nContent-Length: 70000\r\n\r\n", 407, 1, false},  // over the drain bound
        {"HTTP/1.0 407 x\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n", 407, 1, false},
        {"HTTP/1.0 407 x\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\nProxy-Connection: keep-alive\r\n\r\n", 407,
         1, true},
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200, 0, false},
        {"SSH-2.0-OpenSSH\r\n\r\n", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ProxyReplyHead> head = ParseProxyReplyHead(c.text);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, c.status);
        EXPECT_EQ(head->challenges.size(), c.challenges);
        EXPECT_EQ(head->Reusable(65536), c.reusable);
        EXPECT_EQ(c.text.compare(head->size - 4, 4, "\r\n\r\n"), 0);
    }
    EXPECT_FALSE(ParseProxyReplyHead("HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n"));
    const auto head = ParseProxyReplyHead(cases[0].text);
    ASSERT_TRUE(head && head->Challenge("negotiate"));
    EXPECT_EQ(head->Challenge("negotiate")->scheme, "Negotiate");
    EXPECT_EQ(head->Challenge("Digest"), nullptr);
    EXPECT_EQ(head->size + kBody.size(), cases[0].text.size());
}

}  // namespace
}  // namespace zel
