/*
 * Checks the dead-peer options the kernel holds for the session's tunnel sockets, over direct,
 * renewed and proxied connections. Each case sets the tunnel params before a session starts, waits
 * for the relay, then finds the sockets by their peer port and compares their options with the
 * expected bound.
 */
#include "service/proxy/ZELProxySession.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "platform/TimeSeam.h"
#include "support/FakeHttpProxy.h"
#include "support/FakeTunnelServer.h"
#include "support/SocketOptions.h"

namespace sessiontest {
namespace {

using zeltest::FakeHttpProxy;
using zeltest::DeadPeerOptions;
using zeltest::FakeTunnelServer;
using zeltest::ReadDeadPeerOptions;
using zeltest::SystemDeadPeerOptions;

// Time taken through the seam runs 200 times faster, so 5 s last 25 ms. The expected bounds are
// kernel options and are not scaled.
constexpr uint32_t kSpeed = 200;

// Every TCP socket of this process connected to 127.0.0.1:port, as the
// kernel sees its options: the library's own sockets, found from outside it.
std::vector<DeadPeerOptions> SocketsTo(uint16_t port) {
    std::vector<DeadPeerOptions> found;
    DIR* fds = ::opendir("/proc/self/fd");
    // An empty result fails the callers' comparison, as they expect exactly one socket.
    if (fds == nullptr) return found;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t size = sizeof(peer);
        // "." and ".." turn into 0 and are skipped with the standard streams; getpeername fails
        // for files and for sockets without a peer.
        if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
        // A server's accepted socket has the client's port as its peer, so only the connecting
        // side matches.
        if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
        found.push_back(ReadDeadPeerOptions(fd));
    }
    ::closedir(fds);
    return found;
}

struct BoundCase {
    const char* params;
    bool off;
    DeadPeerOptions expected;
};

class SessionDeadPeerTest : public SessionTest, public ::testing::WithParamInterface<BoundCase> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        zel::TimeSeam::SetSpeed(kSpeed);
        ZELClientSetTunnelParams(GetParam().params);
    }
    void TearDown() override {
        // The params are not tied to a session, so they would otherwise outlast this test.
        ZELClientSetTunnelParams("");
        SessionTest::TearDown();
    }
    // With the bound off, the system's own defaults apply, which can differ between hosts.
    DeadPeerOptions Expected() const { return GetParam().off ? SystemDeadPeerOptions() : GetParam().expected; }

    FakeTunnelServer server;
};

// Direct, and after a break the new connection of the same session.
TEST_P(SessionDeadPeerTest, EveryTunnelConnectionCarriesTheBound) {
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }));
    EXPECT_EQ(SocketsTo(server.Port()), std::vector<DeadPeerOptions>{Expected()});

    server.DropConnection(0, FakeTunnelServer::Drop::Reset);
    // Waiting for the second connect keeps the first connection's state from satisfying this. One
    // socket in the result also means the broken one is closed.
    ASSERT_TRUE(RunUntil([&] { return session->ConnectedCount() == 2 && session->RelayEnabled(); }));
    EXPECT_EQ(SocketsTo(server.Port()), std::vector<DeadPeerOptions>{Expected()});
}

// Through an HTTP proxy the connection to the proxy is the tunnel connection.
TEST_P(SessionDeadPeerTest, ConnectionToTheHttpProxyCarriesTheBound) {
    FakeHttpProxy proxy;
    proxy.SetTarget(server.Ip(), server.Port());
    SetProxy(ZELNetworkProxyHttp, proxy.Ip(), proxy.Port());
    auto session = StartSession(ZELProxyChannelDirect, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }));
    EXPECT_EQ(SocketsTo(proxy.Port()), std::vector<DeadPeerOptions>{Expected()});
}

// The last value is the deadpeer seconds in milliseconds; without the key it is 30000. The "Off"
// row's empty expectation is not used.
const BoundCase kBounds[] = {
    {"zelport=443", false, {1, 10, 5, 4, 30000}},
    {"zelport=443;deadpeer=3", false, {1, 1, 1, 2, 3000}},
    {"deadpeer=45", false, {1, 15, 7, 5, 45000}},
    {"deadpeer=0", true, {}},
};
// Matched to kBounds by index, so a new bound needs its name at the same place.
const char* const kBoundNames[] = {"Default", "ThreeSeconds", "FortyFiveSeconds", "Off"};

std::string BoundName(const ::testing::TestParamInfo<BoundCase>& info) { return kBoundNames[info.index]; }

INSTANTIATE_TEST_SUITE_P(Bounds, SessionDeadPeerTest, ::testing::ValuesIn(kBounds), BoundName);

}  // namespace
}  // namespace sessiontest
