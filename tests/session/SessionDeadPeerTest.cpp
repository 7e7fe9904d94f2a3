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

namespace sessiontest {
namespace {

using zeltest::FakeHttpProxy;
using zeltest::FakeTunnelServer;

constexpr uint32_t kSpeed = 200;

// What the kernel holds for one socket's dead-peer detection.
struct Detection {
    int keepAlive = -1;
    int idleSeconds = -1;
    int intervalSeconds = -1;
    int probes = -1;
    int userTimeoutMs = -1;
};

bool operator==(const Detection& a, const Detection& b) {
    return a.keepAlive == b.keepAlive && a.idleSeconds == b.idleSeconds && a.intervalSeconds == b.intervalSeconds &&
           a.probes == b.probes && a.userTimeoutMs == b.userTimeoutMs;
}

std::ostream& operator<<(std::ostream& out, const Detection& d) {
    return out << "{keepalive " << d.keepAlive << ", idle " << d.idleSeconds << " s, interval " << d.intervalSeconds
               << " s, probes " << d.probes << ", user timeout " << d.userTimeoutMs << " ms}";
}

int IntOption(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof(value);
    return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

// Every TCP socket of this process connected to 127.0.0.1:port, as the
// kernel sees its options: the library's own sockets, found from outside it.
std::vector<Detection> SocketsTo(uint16_t port) {
    std::vector<Detection> found;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return found;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t size = sizeof(peer);
        if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
        if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
        if (IntOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM) continue;
        found.push_back({IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                         IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT),
                         IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)});
    }
    ::closedir(fds);
    return found;
}

// The kernel's own values where detection is off: no keepalive, no user timeout.
Detection Off() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Detection d{IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT),
                IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)};
    ::close(fd);
    return d;
}

struct BoundCase {
    const char* params;
    bool off;
    Detection expected;
};

class SessionDeadPeerTest : public SessionTest, public ::testing::WithParamInterface<BoundCase> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        zel::TimeSeam::SetSpeed(kSpeed);
        ZELClientSetTunnelParams(GetParam().params);
    }
    void TearDown() override {
        ZELClientSetTunnelParams("");
        SessionTest::TearDown();
    }
    Detection Expected() const { return GetParam().off ? Off() : GetParam().expected; }

    FakeTunnelServer server;
};

// Direct, and after a break the new connection of the same session.
TEST_P(SessionDeadPeerTest, EveryTunnelConnectionCarriesTheBound) {
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }));
    EXPECT_EQ(SocketsTo(server.Port()), std::vector<Detection>{Expected()});

    server.DropConnection(0, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] { return session->ConnectedCount() == 2 && session->RelayEnabled(); }));
    EXPECT_EQ(SocketsTo(server.Port()), std::vector<Detection>{Expected()});
}

// Through an HTTP proxy the connection to the proxy is the tunnel connection.
TEST_P(SessionDeadPeerTest, ConnectionToTheHttpProxyCarriesTheBound) {
    FakeHttpProxy proxy;
    proxy.SetTarget(server.Ip(), server.Port());
    SetProxy(ZELNetworkProxyHttp, proxy.Ip(), proxy.Port());
    auto session = StartSession(ZELProxyChannelDirect, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }));
    EXPECT_EQ(SocketsTo(proxy.Port()), std::vector<Detection>{Expected()});
}

INSTANTIATE_TEST_SUITE_P(Bounds, SessionDeadPeerTest,
                         ::testing::Values(BoundCase{"zelport=443", false, {1, 10, 5, 4, 30000}},
                                           BoundCase{"zelport=443;deadpeer=3", false, {1, 1, 1, 2, 3000}},
                                           BoundCase{"deadpeer=45", false, {1, 15, 7, 5, 45000}},
                                           BoundCase{"deadpeer=0", true, {}}));

}  // namespace
}  // namespace sessiontest
