#include "SquidProxy.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "support/LoopbackClient.h"
#include "support/SecretRegistry.h"

namespace zeltest {
namespace {

constexpr const char* kConnect =
    "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nProxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";

// What the session tests rely on: squid 5.7 asks with one Proxy-Authenticate
// header per scheme, sends an error page of Content-Length bytes behind its
// 407 and keeps the connection open; it goes when the fixture does.
TEST(SquidProxyTest, AsksForEachSchemeAndStopsByPid) {
    ZEL_REQUIRE_SQUID();
    pid_t pid = -1;
    {
        SquidProxy::Config config;
        config.files = {{"htpasswd", SquidProxy::HtpasswdLine("zeluser", kTestProxyPassword)},
                        {"digest.pw", std::string("zeluser:") + kTestProxyPassword + "\n"}};
        config.fragment = "auth_param basic program " + SquidProxy::Helper("basic_ncsa_auth") +
                          " {dir}/htpasswd\nauth_param basic realm zel-basic\n" + "auth_param digest program " +
                          SquidProxy::Helper("digest_file_auth") + " {dir}/digest.pw\nauth_param digest realm zel-digest\n";
        SquidProxy squid(config);
        pid = squid.Pid();
        ASSERT_GT(pid, 0);
        LoopbackClient client(squid.Ip(), squid.Port());
        ASSERT_TRUE(client.WriteAll(kConnect));
        std::string reply;
        ASSERT_TRUE(client.ReadUntil("\r\n\r\n", reply)) << squid.Log();
        const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
        EXPECT_EQ(head.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("\r\nProxy-Authenticate: Basic realm=\"zel-basic\"\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nProxy-Authenticate: Digest realm=\"zel-digest\", nonce=\""), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nContent-Length: "), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
        EXPECT_FALSE(client.WaitForClose(300)) << "squid closed after its 407";
        SecretRegistry::ExpectNoneIn(squid.Log(), "squid's logs");
    }
    // Gone with the fixture. (Its port is not checked: once freed, a test
    // running beside this one may take it.)
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace zeltest
