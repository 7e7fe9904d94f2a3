// Debian's SOCKS servers (microsocks, danted) between sessions and the tunnel server.
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "platform/TimeSeam.h"
#include "support/FakeTunnelServer.h"
#include "support/Payload.h"
#include "support/SecretRegistry.h"
#include "support/Sha256.h"
#include "support/SocksServer.h"

namespace sessiontest {
namespace {

using zeltest::FakeTunnelServer;
using zeltest::kTestProxyPassword;
using zeltest::Sha256;
using zeltest::SocksServer;
using Kind = SocksServer::Kind;

// Virtual time runs 200 times as fast as real time, so reconnect waits fit into a short test.
constexpr uint32_t kSpeed = 200;
constexpr int kLongMs = 20000;
constexpr const char* kUser = "zeluser";

class SocksPeerTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        zel::TimeSeam::SetSpeed(kSpeed);
    }
    // An empty user and password configure a proxy that asks for no credentials. The caller owns
    // the server and has to keep it alive while the session uses it.
    std::unique_ptr<SocksServer> Run(Kind kind, const std::string& user = "", const std::string& password = "") {
        SocksServer::Config config;
        config.kind = kind;
        config.user = user;
        config.password = password;
        return std::make_unique<SocksServer>(config);
    }
    // The client port tells this session's log lines from those of others. The tag has no trailing
    // blank, so the texts appended to it begin with one.
    std::string Tag(const boost::shared_ptr<zel::ZELProxySession>& session) const {
        return "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    }
    // Ends once with line, without a second connect to the proxy.
    void ExpectEndsOnce(const boost::shared_ptr<zel::ZELProxySession>& session, const std::string& line,
                        const SocksServer& peer) {
        // A fatal failure here leaves only this helper, not the calling test, so callers make it
        // their last step.
        ASSERT_TRUE(RunUntil([&] { return Removed(); }, 10000)) << logger.Transcript() << peer.Log();
        EXPECT_TRUE(session->Finished());
        // 300 ms of real time at speed 200 is 60 s of virtual time, in which a wrongly scheduled
        // reconnect would show up in the counts below.
        RunFor(300);  // a minute of virtual time
        EXPECT_EQ(logger.Count(Tag(session) + line), 1u) << logger.Transcript() << peer.Log();
        // One connect line means one attempt at the proxy. A retry would log a second, even if it
        // failed the same way.
        EXPECT_EQ(logger.CountContaining(" proxy 127.0.0.1:" + std::to_string(peer.Port()) + " connect to "), 1u);
        // The refusal comes during the proxy handshake, so nothing may have reached the tunnel
        // server.
        EXPECT_EQ(server.ConnectionCount(), 0u);
        EXPECT_EQ(owner->removals, 1);
    }

    // gtest builds a new fixture for each test, so connection counts and faults start afresh.
    FakeTunnelServer server;
};

struct PeerCase {
    const char* name;
    Kind kind;
    ZELNetworkProxyType type;
    std::string user;
    std::string password;
    std::string serverHost;  // empty: the tunnel server's address
};

// gtest finds this by argument-dependent lookup, so it has to stay in PeerCase's namespace.
// Without it, failure messages would show the parameter as raw bytes.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class SocksPeerTransferTest : public SocksPeerTest, public ::testing::WithParamInterface<PeerCase> {};

// A resumable transfer through the proxy, cut mid-stream by the tunnel
// server: the session goes through the proxy again (a new handshake) and the
// resume makes both streams whole.
TEST_P(SocksPeerTransferTest, CutTransferResumesThroughTheProxyByteIdentical) {
    const PeerCase& c = GetParam();
    ZEL_REQUIRE_SOCKS_SERVER(c.kind);
    constexpr size_t kBytes = 256u << 10;
    // The payload follows from the seed, which the failure messages print so that a failing run
    // can be repeated with the same bytes.
    const uint64_t seed = zeltest::Payload::SeedForTest();
    const std::string up = zeltest::Payload(seed).Bytes(kBytes);
    auto peer = Run(c.kind, c.user, c.password);
    SetProxy(c.type, peer->Ip(), peer->Port(), c.user, c.password);
    FakeTunnelServer::Fault cut;
    // Connection 0 is the first one to the server. It is cut after 262144 / 3 = 87381 bytes, well
    // inside the upload, so a resume has data left to carry. The fault must be added before the
    // session starts.
    cut.connection = 0;
    cut.afterReceived = kBytes / 3;
    server.AddFault(cut);
    // With "localhost" the proxy is handed a name to resolve; an empty serverHost makes the
    // request go by address.
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port(), true, c.serverHost);
    // The relay must be up before any payload is sent, which also separates a failed handshake
    // from a failed transfer in the messages.
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }, 10000)) << logger.Transcript() << peer->Log();

    std::string echoed;
    const bool whole = EchoThrough(up, echoed, kLongMs);
    ASSERT_TRUE(whole && !Removed()) << "seed " << seed << ": " << logger.Transcript() << peer->Log();
    // Received(0) is expected to hold the whole upload even though the first connection was cut,
    // so lost or repeated bytes around the resume change the digest. Comparing digests also keeps
    // 256 KiB of payload out of a failure message.
    EXPECT_EQ(Sha256::Of(server.Received(0)), Sha256::Of(up)) << "seed " << seed;
    EXPECT_EQ(Sha256::Of(echoed), Sha256::Of(up)) << "seed " << seed;
    // One cut gives exactly one reconnect, hence two connections and two inits at the server. More
    // would mean that the resumed connection failed as well.
    EXPECT_EQ(session->ReconnectCount(), 1u);
    EXPECT_EQ(server.ConnectionCount(), 2u);
    EXPECT_EQ(server.Inits().size(), 2u);
    const std::string label = c.type == ZELNetworkProxySock5 ? "socks5" : "socks4";
    // One request belongs to the first connection and one to the reconnect, which shows that the
    // session did not bypass the proxy the second time.
    EXPECT_EQ(logger.CountContaining("request " + label + " proxy "), 2u) << logger.Transcript();
    // At least one resend shows that the stream was completed by replaying lost data. The number
    // of resends is left open.
    EXPECT_GE(logger.CountContaining(Tag(session) + " resend "), 1u) << logger.Transcript();
}

// The cases cover SOCKS5 with and without credentials, by address and by name, and SOCKS4 with a
// user name alone. The lambda turns each name into part of the test's name, so names must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Peers, SocksPeerTransferTest,
    ::testing::Values(PeerCase{"MicrosocksSocks5", Kind::kMicrosocks, ZELNetworkProxySock5, "", "", ""},
                      PeerCase{"MicrosocksSocks5Credentials", Kind::kMicrosocks, ZELNetworkProxySock5, kUser,
                               kTestProxyPassword, "localhost"},
                      PeerCase{"DanteSocks5Name", Kind::kDante, ZELNetworkProxySock5, "", "", "localhost"},
                      PeerCase{"DanteSocks4", Kind::kDante, ZELNetworkProxySock4, kUser, "", ""}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

// An IPv6 tunnel server goes to the proxy as an IPv6 address (ATYP 4).
TEST_F(SocksPeerTest, MicrosocksCarriesAnIpv6TunnelServer) {
    ZEL_REQUIRE_SOCKS_SERVER(Kind::kMicrosocks);
    FakeTunnelServer::Options options;
    options.family = zeltest::Family::IPv6;
    // The fixture's own server stays idle here; this one listens on IPv6 and is the target.
    FakeTunnelServer server6(options);
    auto peer = Run(Kind::kMicrosocks);
    SetProxy(ZELNetworkProxySock5, peer->Ip(), peer->Port());
    auto session = StartSession(ZELProxyChannelResumable, "::1", server6.Port());
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }, 10000)) << logger.Transcript() << peer->Log();
    std::string echoed;
    ASSERT_TRUE(EchoThrough("over IPv6 through microsocks", echoed, kLongMs)) << logger.Transcript();
    EXPECT_EQ(echoed, "over IPv6 through microsocks");
    EXPECT_EQ(server6.Received(0), "over IPv6 through microsocks");
    // The peer address shows that the proxy's onward connection used IPv6, although the session
    // itself only talks to the proxy.
    EXPECT_EQ(server6.PeerIp(0), "::1");
    EXPECT_EQ(logger.Count("request socks5 proxy " + peer->Ip() + ":" + std::to_string(peer->Port()) +
                           " connect to ::1:" + std::to_string(server6.Port())),
              1u);
}

TEST_F(SocksPeerTest, MicrosocksWrongPasswordEndsOnce) {
    ZEL_REQUIRE_SOCKS_SERVER(Kind::kMicrosocks);
    auto peer = Run(Kind::kMicrosocks, kUser, kTestProxyPassword);
    // The user name is right and only the password differs, so the refusal comes from the
    // credential check and not from the choice of method.
    const std::string wrong = "Wrong-Passw0rd-7782";
    SetProxy(ZELNetworkProxySock5, peer->Ip(), peer->Port(), kUser, wrong);
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ExpectEndsOnce(session, " SOCKS5 proxy: username/password rejected (status 2).", *peer);
}

TEST_F(SocksPeerTest, MicrosocksWantingCredentialsEndsARecordWithoutUser) {
    ZEL_REQUIRE_SOCKS_SERVER(Kind::kMicrosocks);
    auto peer = Run(Kind::kMicrosocks, kUser, kTestProxyPassword);
    // Without a user the handshake already fails at the choice of method, before any password is
    // sent, so the expected line differs from the wrong password case.
    SetProxy(ZELNetworkProxySock5, peer->Ip(), peer->Port());
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ExpectEndsOnce(session, " SOCKS5 proxy: no acceptable methods.", *peer);
}

// danted does not resolve SOCKS4a names: the session ends with its answer
// in words (the SOCKS4a form itself is checked against the scripted proxy).
TEST_F(SocksPeerTest, DanteRejectsSocks4aNamesAndTheSessionSaysSo) {
    ZEL_REQUIRE_SOCKS_SERVER(Kind::kDante);
    auto peer = Run(Kind::kDante);
    SetProxy(ZELNetworkProxySock4, peer->Ip(), peer->Port());
    // The name "localhost" is what makes this fail: the DanteSocks4 case above sends an address
    // through the same kind of server and succeeds.
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port(), true, "localhost");
    ExpectEndsOnce(session, " SOCKS4 proxy reply 0x5b: request rejected or failed.", *peer);
}

}  // namespace
}  // namespace sessiontest
