// NTLM against Debian's squid with ntlm_fake_auth (it checks the message
// flow, not the password): the scheme's messages on a raw connection, a
// session's resumable transfer through it, and the ways the handshake ends
// (squid refusing the user; a scripted proxy breaking the handshake off).
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RawProxyExchange.h"
#include "SessionHarness.h"
#include "SquidProxy.h"
#include "platform/TimeSeam.h"
#include "service/proxy/Base64.h"
#include "service/proxy/NtlmAuth.h"
#include "support/FakeHttpProxy.h"
#include "support/FakeTunnelServer.h"
#include "support/LoopbackClient.h"
#include "support/Payload.h"
#include "support/SecretRegistry.h"
#include "support/Sha256.h"

namespace sessiontest {
namespace {

using zeltest::ConnectRequest;
using zeltest::FakeHttpProxy;
using zeltest::FakeTunnelServer;
using zeltest::kTestProxyPassword;
using zeltest::LoopbackClient;
using zeltest::ProxyReply;
using zeltest::ReadProxyReply;
using zeltest::Sha256;
using zeltest::SquidProxy;

constexpr uint32_t kSpeed = 200;
constexpr int kReplyMs = 5000;
constexpr int kEstablishMs = 10000;
constexpr int kTransferMs = 20000;
constexpr int kLogWaitMs = 5000;
constexpr const char* kUser = "CORP\\zeluser";
// How squid's access log writes that user.
constexpr const char* kUserLogged = "CORP\\\\zeluser";
// The user squid's access rules turn away once the helper has named it.
constexpr const char* kRefusedUser = "refused";
// The start of every AUTHENTICATE token ("NTLMSSP\0", type 3): it carries
// the NTLMv2 response and must reach no log.
constexpr const char* kAuthenticateTokenStart = "TlRMTVNTUAAD";

SquidProxy::Config NtlmConfig() {
    SquidProxy::Config config;
    config.fragment = "auth_param ntlm program " + SquidProxy::Helper("ntlm_fake_auth") + "\n" +
                      "auth_param ntlm children 2\n" + "acl ntlm_refused proxy_auth " + kRefusedUser + "\n" +
                      "http_access deny ntlm_refused\n";
    return config;
}

class NtlmSquidTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Reconnect waits pass within the test's run.
        zel::TimeSeam::SetSpeed(kSpeed);
    }
    // One squid for the suite: its configuration is the same for every test.
    static void TearDownTestSuite() { squid_.reset(); }

    SquidProxy& Squid() {
        if (!squid_) squid_ = std::make_unique<SquidProxy>(NtlmConfig());
        return *squid_;
    }
    boost::shared_ptr<zel::ZELProxySession> Start(const std::string& user) {
        SetProxy(ZELNetworkProxyHttp, Squid().Ip(), Squid().Port(), user, kTestProxyPassword);
        return StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    }
    std::string Tag(const boost::shared_ptr<zel::ZELProxySession>& session) const {
        return "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    }
    std::string Target() const { return server.Ip() + ":" + std::to_string(server.Port()); }
    size_t TunnelsLogged(const std::string& user) { return Squid().TunnelsLogged(Target(), user); }
    void ExpectNoTokenLogged() {
        EXPECT_FALSE(logger.Contains(kAuthenticateTokenStart)) << logger.Transcript();
        EXPECT_EQ(Squid().Log().find(kAuthenticateTokenStart), std::string::npos) << Squid().Log();
        zeltest::SecretRegistry::ExpectNoneIn(Squid().Log(), "squid's logs");
    }

    FakeTunnelServer server;

private:
    static std::unique_ptr<SquidProxy> squid_;
};

std::unique_ptr<SquidProxy> NtlmSquidTest::squid_;

// The scheme alone, on one raw connection to squid: NEGOTIATE, the helper's
// CHALLENGE, AUTHENTICATE, and squid opens the tunnel for the user with the
// domain it was given.
TEST_F(NtlmSquidTest, SchemeAloneOpensTheTunnelOnOneConnection) {
    ZEL_REQUIRE_SQUID();
    SquidProxy& squid = Squid();
    zel::ProxyAuthTarget auth;
    auth.proxyHost = squid.Ip();
    auth.connectTarget = Target();
    auth.userName = kUser;
    auth.password = kTestProxyPassword;
    zel::NtlmAuth ntlm(auth);

    LoopbackClient raw(squid.Ip(), squid.Port());
    ASSERT_TRUE(raw.Connected());
    std::string authorization;
    std::string error;
    ASSERT_TRUE(ntlm.Answer("", authorization, error)) << error;
    ASSERT_TRUE(raw.WriteAll(ConnectRequest(Target(), authorization)));
    ProxyReply reply;
    ASSERT_TRUE(ReadProxyReply(raw, reply, kReplyMs)) << squid.Log();
    ASSERT_EQ(reply.Status(), 407) << reply.head;
    const std::optional<std::string> challenge = reply.Challenge("NTLM");
    ASSERT_TRUE(challenge && !challenge->empty()) << reply.head;

    ASSERT_TRUE(ntlm.Answer(*challenge, authorization, error)) << error;
    ASSERT_TRUE(raw.WriteAll(ConnectRequest(Target(), authorization)));
    ASSERT_TRUE(ReadProxyReply(raw, reply, kReplyMs)) << squid.Log();
    EXPECT_EQ(reply.head.rfind("HTTP/1.1 200", 0), 0u) << reply.head << squid.Log();
    raw.Close();
    // squid logs the tunnel, and the user it let through, once it ends.
    EXPECT_TRUE(server.WaitUntil([&] { return TunnelsLogged(kUserLogged) >= 1; }, kLogWaitMs)) << squid.AccessLog();
}

// A session's tunnel connection through squid is cut mid-stream; the
// session goes through squid again, the NTLM handshake anew on the new
// connection, and the resume makes both streams whole.
TEST_F(NtlmSquidTest, CutResumableTransferComesBackWholeThroughSquid) {
    ZEL_REQUIRE_SQUID();
    constexpr size_t kBytes = 256u << 10;
    const uint64_t seed = zeltest::Payload::SeedForTest();
    const std::string up = zeltest::Payload(seed).Bytes(kBytes);
    SquidProxy& squid = Squid();
    FakeTunnelServer::Fault cut;
    cut.connection = 0;
    cut.afterReceived = kBytes / 3;
    server.AddFault(cut);
    auto session = Start(kUser);
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }, kEstablishMs)) << logger.Transcript() << squid.Log();
    EXPECT_TRUE(logger.Contains(Tag(session) + " http proxy NTLM authenticate on the same connection."))
        << logger.Transcript();

    const Echo echo = EchoThrough(up, kTransferMs);
    ASSERT_TRUE(echo.whole) << "seed " << seed << ": " << logger.Transcript() << squid.Log();
    EXPECT_EQ(Sha256::Of(server.Received(0)), Sha256::Of(up)) << "seed " << seed;
    EXPECT_EQ(Sha256::Of(echo.echoed), Sha256::Of(up)) << "seed " << seed;
    EXPECT_EQ(session->ReconnectCount(), 1u);
    EXPECT_EQ(server.Inits().size(), 2u);
    EXPECT_GE(logger.CountContaining(Tag(session) + " resend "), 1u) << logger.Transcript();
    // Both handshakes kept to their connection: one proxy connection each.
    EXPECT_EQ(logger.Count(Tag(session) + " http proxy NTLM authenticate succ."), 2u) << logger.Transcript();
    EXPECT_EQ(logger.CountContaining("tcp connect http proxy"), 2u) << logger.Transcript();
    EXPECT_TRUE(server.WaitUntil([&] { return TunnelsLogged(kUserLogged) >= 1; }, kLogWaitMs)) << squid.AccessLog();
    ExpectNoTokenLogged();
}

// squid takes the handshake, names the user, and its access rules turn the
// user away with a new 407: the session ends once, naming NTLM.
TEST_F(NtlmSquidTest, RefusedUserEndsTheSessionOnce) {
    ZEL_REQUIRE_SQUID();
    SquidProxy& squid = Squid();
    auto session = Start(kRefusedUser);
    ASSERT_TRUE(RunUntil([&] { return Removed(); }, kEstablishMs)) << logger.Transcript() << squid.Log();
    EXPECT_TRUE(session->Finished());
    RunFor(300);  // a minute of virtual time: no further attempt
    EXPECT_EQ(logger.Count(Tag(session) + " http proxy authenticate fail! NTLM: the proxy refused the credentials"),
              1u)
        << logger.Transcript();
    EXPECT_EQ(logger.CountContaining("tcp connect http proxy"), 1u) << logger.Transcript();
    EXPECT_EQ(server.ConnectionCount(), 0u);
    EXPECT_EQ(owner->removals, 1);
    ExpectNoTokenLogged();
}

// The proxy's reply to the NEGOTIATE, scripted: each way of breaking the
// handshake off ends the session once with a line that names NTLM, and
// nothing reaches the tunnel server.
struct BrokenOff {
    const char* name;
    std::string reply;
    const char* line;
};

void PrintTo(const BrokenOff& c, std::ostream* out) { *out << c.name; }

std::string PrintName(const ::testing::TestParamInfo<BrokenOff>& info) { return info.param.name; }

std::string Token(const std::string& message) { return zel::Base64Encode(message.data(), message.size()); }

std::string AuthRequired(const std::string& headers) {
    return "HTTP/1.1 407 Proxy Authentication Required\r\n" + headers + "Content-Length: 4\r\n\r\nbody";
}

// A CHALLENGE the scheme answers: Unicode and NTLM, no target information.
const std::string kMinimalChallenge = std::string("NTLMSSP\0\2\0\0\0", 12) + std::string(8, '\0') +
                                      std::string("\x01\x02\0\0", 4) + std::string(8, '\x5a');

class NtlmBrokenOffTest : public SessionTest, public ::testing::WithParamInterface<BrokenOff> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        zel::TimeSeam::SetSpeed(kSpeed);
    }

    FakeTunnelServer server;
};

TEST_P(NtlmBrokenOffTest, EndsTheSessionOnceNamingNtlm) {
    FakeHttpProxy proxy;
    proxy.SetReplies({FakeHttpProxy::Reply::Raw(AuthRequired("Proxy-Authenticate: NTLM\r\n"), false, false),
                      FakeHttpProxy::Reply::Raw(GetParam().reply, false, false)});
    SetProxy(ZELNetworkProxyHttp, proxy.Ip(), proxy.Port(), kUser, kTestProxyPassword);
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return Removed(); }, kEstablishMs)) << logger.Transcript();
    RunFor(300);  // a minute of virtual time: no further attempt
    EXPECT_TRUE(session->Finished());
    const std::string tag = "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    EXPECT_EQ(logger.Count(tag + " " + GetParam().line), 1u) << logger.Transcript();
    EXPECT_EQ(proxy.ConnectionCount(), 1u);
    ASSERT_EQ(proxy.RequestCount(), 2u);
    EXPECT_EQ(proxy.ProxyAuthorization(0), "");
    EXPECT_EQ(proxy.ProxyAuthorization(1).rfind("NTLM TlRMTVNTUAAB", 0), 0u) << "a NEGOTIATE on the same connection";
    EXPECT_EQ(owner->removals, 1);
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

const std::string kNotNtlm = "not an NTLM message at all, but long enough";

INSTANTIATE_TEST_SUITE_P(
    Replies, NtlmBrokenOffTest,
    ::testing::Values(
        BrokenOff{"NoChallenge", AuthRequired("Proxy-Authenticate: NTLM\r\n"),
                  "http proxy authenticate fail! NTLM: the proxy broke off the handshake (no challenge after the "
                  "negotiation)"},
        BrokenOff{"NtlmNoLongerOffered", AuthRequired("Proxy-Authenticate: Basic realm=\"x\"\r\n"),
                  "http proxy authenticate fail! NTLM: the proxy no longer offers it"},
        BrokenOff{"ChallengeNotNtlm", AuthRequired("Proxy-Authenticate: NTLM " + Token(kNotNtlm) + "\r\n"),
                  "http proxy authenticate fail! NTLM: the proxy's challenge does not start with the NTLMSSP "
                  "signature"},
        BrokenOff{"ChallengeNotBase64", AuthRequired("Proxy-Authenticate: NTLM TlRM*TVNT\r\n"),
                  "http proxy authenticate fail! NTLM: the proxy's challenge is not Base64"},
        BrokenOff{"ChallengeOnAClosingConnection",
                  AuthRequired("Proxy-Authenticate: NTLM " + Token(kMinimalChallenge) + "\r\nConnection: close\r\n"),
                  "http proxy NTLM handshake broken off: the proxy does not keep the connection open between its "
                  "legs"}),
    PrintName);

}  // namespace
}  // namespace sessiontest
