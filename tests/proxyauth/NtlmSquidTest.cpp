// NTLM against Debian's squid with ntlm_fake_auth (it checks the message
// flow, not the password): the scheme's messages on a raw connection, then
// sessions through the library's proxy flow.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "RawProxyExchange.h"
#include "SquidProxy.h"
#include "service/proxy/NtlmAuth.h"
#include "support/FakeTunnelServer.h"
#include "support/LoopbackClient.h"
#include "support/SecretRegistry.h"

namespace {

using zeltest::FakeTunnelServer;
using zeltest::ConnectRequest;
using zeltest::LoopbackClient;
using zeltest::ProxyReply;
using zeltest::ReadProxyReply;
using zeltest::SquidProxy;

constexpr int kReplyMs = 5000;
constexpr int kLogWaitMs = 5000;
constexpr const char* kPassword = "Ntlm-Squid-Passw0rd-5521";

SquidProxy::Config NtlmConfig() {
    SquidProxy::Config config;
    config.fragment = "auth_param ntlm program " + SquidProxy::Helper("ntlm_fake_auth") + "\n" +
                      "auth_param ntlm children 2\n";
    return config;
}

// The scheme alone, on one connection to squid: NEGOTIATE, the helper's
// CHALLENGE, AUTHENTICATE, and squid opens the tunnel for the user with
// the domain it was given.
TEST(NtlmSquid, HandshakeOnOneConnectionOpensTheTunnel) {
    ZEL_REQUIRE_SQUID();
    SquidProxy squid(NtlmConfig());
    FakeTunnelServer server;
    const std::string target = server.Ip() + ":" + std::to_string(server.Port());
    zel::ProxyAuthTarget auth;
    auth.proxyHost = squid.Ip();
    auth.connectTarget = target;
    auth.userName = "CORP\\zeluser";
    auth.password = kPassword;
    zel::NtlmAuth ntlm(auth);

    LoopbackClient client(squid.Ip(), squid.Port());
    ASSERT_TRUE(client.Connected());
    std::string authorization;
    std::string error;
    ASSERT_TRUE(ntlm.Answer("", authorization, error)) << error;
    ASSERT_TRUE(client.WriteAll(ConnectRequest(target, authorization)));
    ProxyReply reply;
    ASSERT_TRUE(ReadProxyReply(client, reply, kReplyMs)) << squid.Log();
    ASSERT_EQ(reply.head.rfind("HTTP/1.1 407", 0), 0u) << reply.head;
    const std::optional<std::string> challenge = reply.Challenge("NTLM");
    ASSERT_TRUE(challenge && !challenge->empty()) << reply.head;

    ASSERT_TRUE(ntlm.Answer(*challenge, authorization, error)) << error;
    ASSERT_TRUE(client.WriteAll(ConnectRequest(target, authorization)));
    ASSERT_TRUE(ReadProxyReply(client, reply, kReplyMs)) << squid.Log();
    EXPECT_EQ(reply.head.rfind("HTTP/1.1 200", 0), 0u) << reply.head << squid.Log();
    client.Close();
    // squid logs the tunnel, and the user it let through, once it ends.
    // (squid writes the backslash escaped)
    const std::string logged = " CONNECT " + target + " CORP\\\\zeluser ";
    EXPECT_TRUE(server.WaitUntil([&] { return squid.AccessLog().find(logged) != std::string::npos; }, kLogWaitMs))
        << squid.AccessLog();
}

}  // namespace
