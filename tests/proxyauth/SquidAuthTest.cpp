// Sessions through Debian's squid with its authentication helpers: a
// resumable transfer cut mid-stream comes back whole through the proxy, and
// wrong credentials end the session once.
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "SquidProxy.h"
#include "platform/TimeSeam.h"
#include "support/FakeTunnelServer.h"
#include "support/Payload.h"
#include "support/SecretRegistry.h"
#include "support/Sha256.h"

namespace sessiontest {
namespace {

using zeltest::FakeTunnelServer;
using zeltest::kTestProxyPassword;
using zeltest::Sha256;
using zeltest::SquidProxy;

constexpr uint32_t kSpeed = 200;
constexpr int kEstablishMs = 10000;
constexpr int kTransferMs = 20000;
constexpr int kLogWaitMs = 5000;
constexpr const char* kUser = "zeluser";
constexpr const char* kWrongPassword = "Wrong-Squid-Passw0rd-8812";
constexpr const char* kRealm = "zel-test";

// One authentication scheme as squid is set up for it, and how the library
// answers it.
struct SquidScheme {
    const char* name;
    SquidProxy::Config (*config)();
    // The line a second 407 ends the session with, after the session tag.
    const char* failLine;
    // Part of the line that shows the scheme answered.
    const char* answeredLine;
};

SquidProxy::Config BasicConfig() {
    SquidProxy::Config config;
    config.files = {{"htpasswd", SquidProxy::HtpasswdLine(kUser, kTestProxyPassword)}};
    config.fragment = "auth_param basic program " + SquidProxy::Helper("basic_ncsa_auth") + " {dir}/htpasswd\n" +
                      "auth_param basic children 2\n" + "auth_param basic realm " + kRealm + "\n";
    return config;
}

// For gtest's test names and messages.
void PrintTo(const SquidScheme& scheme, std::ostream* out) { *out << scheme.name; }

SquidProxy::Config DigestConfig() {
    SquidProxy::Config config;
    config.files = {{"digest.pw", std::string(kUser) + ":" + kTestProxyPassword + "\n"}};
    config.fragment = "auth_param digest program " + SquidProxy::Helper("digest_file_auth") + " {dir}/digest.pw\n" +
                      "auth_param digest children 2\n" + "auth_param digest realm " + kRealm + "\n";
    return config;
}

std::string PrintName(const ::testing::TestParamInfo<SquidScheme>& info) { return info.param.name; }

class SquidAuthTest : public SessionTest, public ::testing::WithParamInterface<SquidScheme> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Reconnect waits, and loops were there any, pass within the test's run.
        zel::TimeSeam::SetSpeed(kSpeed);
    }
    // One squid per scheme for the whole suite: its configuration is the same for every test.
    static void TearDownTestSuite() { Squids().clear(); }

    SquidProxy& Squid() {
        auto& squid = Squids()[GetParam().name];
        if (!squid) squid = std::make_unique<SquidProxy>(GetParam().config());
        return *squid;
    }
    boost::shared_ptr<zel::ZELProxySession> Start(const std::string& password) {
        SetProxy(ZELNetworkProxyHttp, Squid().Ip(), Squid().Port(), kUser, password);
        return StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    }
    std::string Tag(const boost::shared_ptr<zel::ZELProxySession>& session) const {
        return "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    }
    size_t TunnelsLogged(SquidProxy& squid) const {
        return squid.TunnelsLogged(server.Ip() + ":" + std::to_string(server.Port()), kUser);
    }

    FakeTunnelServer server;

private:
    static std::map<std::string, std::unique_ptr<SquidProxy>>& Squids() {
        static std::map<std::string, std::unique_ptr<SquidProxy>> squids;
        return squids;
    }
};

// The tunnel connection set up through squid is cut mid-stream; the session
// sets it up through squid again, authenticating anew, and the resume makes
// both streams whole.
TEST_P(SquidAuthTest, CutResumableTransferComesBackWholeThroughTheProxy) {
    ZEL_REQUIRE_SQUID();
    constexpr size_t kBytes = 256u << 10;
    const uint64_t seed = zeltest::Payload::SeedForTest();
    const std::string up = zeltest::Payload(seed).Bytes(kBytes);
    SquidProxy& squid = Squid();
    FakeTunnelServer::Fault cut;
    cut.connection = 0;
    cut.afterReceived = kBytes / 3;  // what arrives beyond it is lost in flight
    server.AddFault(cut);
    auto session = Start(kTestProxyPassword);
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }, kEstablishMs)) << logger.Transcript() << squid.Log();
    EXPECT_TRUE(logger.Contains("HttpProxyResponse: HTTP/1.1 407"));
    EXPECT_TRUE(logger.Contains(GetParam().answeredLine)) << logger.Transcript();

    const Echo echo = EchoThrough(up, kTransferMs);
    ASSERT_TRUE(echo.whole) << "seed " << seed << ": " << logger.Transcript() << squid.Log();
    EXPECT_EQ(Sha256::Of(server.Received(0)), Sha256::Of(up)) << "seed " << seed;
    EXPECT_EQ(Sha256::Of(echo.echoed), Sha256::Of(up)) << "seed " << seed;
    EXPECT_EQ(session->ReconnectCount(), 1u);
    EXPECT_EQ(server.ConnectionCount(), 2u);
    EXPECT_EQ(server.Inits().size(), 2u);
    EXPECT_GE(logger.CountContaining(Tag(session) + " resend "), 1u) << logger.Transcript();
    // squid let the user through for the cut tunnel (logged once it ended).
    EXPECT_TRUE(RunUntil([&] { return TunnelsLogged(squid) >= 1; }, kLogWaitMs)) << squid.Log();
    zeltest::SecretRegistry::ExpectNoneIn(squid.Log(), "squid's logs");
}

TEST_P(SquidAuthTest, WrongPasswordEndsTheSessionOnce) {
    ZEL_REQUIRE_SQUID();
    SquidProxy& squid = Squid();
    auto session = Start(kWrongPassword);
    ASSERT_TRUE(RunUntil([&] { return Removed(); }, kEstablishMs)) << logger.Transcript() << squid.Log();
    EXPECT_TRUE(session->Finished());
    RunFor(300);  // a minute of virtual time: no further attempt
    EXPECT_EQ(logger.Count(Tag(session) + " " + GetParam().failLine), 1u) << logger.Transcript();
    EXPECT_EQ(logger.CountContaining("tcp connect http proxy"), 2u) << logger.Transcript();
    EXPECT_EQ(server.ConnectionCount(), 0u);
    EXPECT_EQ(owner->removals, 1);
    zeltest::SecretRegistry::ExpectNoneIn(squid.Log(), "squid's logs");
}

INSTANTIATE_TEST_SUITE_P(Schemes, SquidAuthTest,
                         ::testing::Values(SquidScheme{"Basic", BasicConfig, "http proxy authenticate fail!",
                                                       " for http proxy authenticate."},
                                           SquidScheme{"Digest", DigestConfig,
                                                       "http proxy authenticate fail! Digest: the proxy refused the "
                                                       "credentials",
                                                       " http proxy Digest authenticate succ."}),
                         PrintName);

}  // namespace
}  // namespace sessiontest
