// NTLM against Debian's squid with ntlm_fake_auth (it checks the message
// flow, not the password): the scheme's messages on a raw connection, then
// sessions through the library's proxy flow.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "SquidProxy.h"
#include "service/proxy/NtlmAuth.h"
#include "support/FakeTunnelServer.h"
#include "support/LoopbackClient.h"
#include "support/SecretRegistry.h"

namespace {

using zeltest::FakeTunnelServer;
using zeltest::LoopbackClient;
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

// One reply's header block and its Content-Length body.
struct HttpReply {
    std::string head;
    std::string body;
};

bool ReadReply(LoopbackClient& client, HttpReply& reply) {
    std::string in;
    if (!client.ReadUntil("\r\n\r\n", in, kReplyMs)) return false;
    const size_t end = in.find("\r\n\r\n") + 4;
    reply.head = in.substr(0, end);
    reply.body = in.substr(end);
    size_t length = 0;
    const size_t at = reply.head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(reply.head.substr(at + 16));
    if (reply.body.size() < length) return client.ReadExactly(length - reply.body.size(), reply.body, kReplyMs);
    return true;
}

// The token after "Proxy-Authenticate: NTLM " ("" for the header alone).
std::string NtlmChallengeOf(const std::string& head) {
    const std::string header = "Proxy-Authenticate: NTLM";
    const size_t at = head.find(header);
    if (at == std::string::npos) return "<none>";
    const size_t from = at + header.size();
    const size_t end = head.find("\r\n", from);
    std::string value = head.substr(from, end - from);
    return value.empty() ? value : value.substr(1);
}

std::string Connect(const std::string& target, const std::string& authorization) {
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: " + authorization +
           "\r\n\r\n";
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
    ASSERT_TRUE(client.WriteAll(Connect(target, authorization)));
    HttpReply reply;
    ASSERT_TRUE(ReadReply(client, reply)) << squid.Log();
    ASSERT_EQ(reply.head.rfind("HTTP/1.1 407", 0), 0u) << reply.head;
    const std::string challenge = NtlmChallengeOf(reply.head);
    ASSERT_FALSE(challenge.empty() || challenge == "<none>") << reply.head;

    ASSERT_TRUE(ntlm.Answer(challenge, authorization, error)) << error;
    ASSERT_TRUE(client.WriteAll(Connect(target, authorization)));
    ASSERT_TRUE(ReadReply(client, reply)) << squid.Log();
    EXPECT_EQ(reply.head.rfind("HTTP/1.1 200", 0), 0u) << reply.head << squid.Log();
    client.Close();
    // squid logs the tunnel, and the user it let through, once it ends.
    // (squid writes the backslash escaped)
    const std::string logged = " CONNECT " + target + " CORP\\\\zeluser ";
    EXPECT_TRUE(server.WaitUntil([&] { return squid.AccessLog().find(logged) != std::string::npos; }, kLogWaitMs))
        << squid.AccessLog();
}

}  // namespace
