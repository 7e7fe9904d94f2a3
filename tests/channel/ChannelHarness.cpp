/*
 * Runs the library against an in-process fake tunnel server and converts between address text and
 * socket records. SetUp starts the server before configuring the library, because its port goes
 * into the tunnel parameters. Tests then open channels through OpenChannel and poll for results
 * with Eventually.
 */
#include "ChannelHarness.h"

#include <arpa/inet.h>
#include <chrono>
#include <thread>
#include <cstring>
#include <netinet/in.h>

#include "platform/TimeSeam.h"
#include "service/proxy/NetAddr.h"

namespace zeltest {

// The predicate is tested before the clock, so it runs at least once even with a timeout of 0.
bool Eventually(const std::function<bool()>& pred, int timeoutMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (!pred()) {
        if (MonotonicMs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

sockaddr_storage Destination(const std::string& ip, uint16_t port) {
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    // IPv6 text such as "::1" fails this parse and falls through to the IPv6 branch.
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return storage;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr), 1) << ip;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return storage;
}

uint16_t StoragePort(const sockaddr_storage& address) {
    // Any other family is read as IPv4, so a zeroed record yields port 0.
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::string StorageIP(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    }
    // Still empty when the family is neither IPv4 nor IPv6.
    return text;
}

void ChannelTest::SetUp() {
    server.reset(new FakeTunnelServer);
    ZELClientSetTunnelServerIP(server->Ip());
    ZELClientSetTunnelParams("zelport=" + std::to_string(server->Port()));
    ASSERT_TRUE(ZELClientInit(&logger));
    ASSERT_TRUE(ZELClientStart());
}

void ChannelTest::TearDown() {
    // Cleaned up first, while the logger and callback it was given are still set.
    ZELClientClean();
    ZELClientSetLogger(nullptr);
    ZELClientSetQMClientCallback(nullptr);
    ZELClientSetTunnelServerIP("");
    ZELClientSetTunnelParams("");
    zel::SetHostAddressSource(nullptr);
    zel::ClearLocalAddressCache();
    zel::TimeSeam::Reset();
    server.reset();
}

uint16_t ChannelTest::OpenChannel(const std::string& ip, uint16_t port, ZELProxyChannelType type) {
    sockaddr_storage local;
    std::memset(&local, 0, sizeof local);
    // EXPECT rather than ASSERT, which cannot be used in a function returning a value; after a
    // refusal the test runs on.
    EXPECT_TRUE(ZELClientInitProxyChannel(Destination(ip, port), local, type)) << ip << ":" << port;
    EXPECT_EQ(local.ss_family, AF_INET);
    EXPECT_EQ(StorageIP(local), "127.0.0.1");
    return StoragePort(local);
}

std::string ChannelTest::SuccLine(uint16_t localPort, const std::string& ip, uint16_t port) {
    // IPv6 addresses get no brackets: "::1" and 4321 end in "--::1:4321) succ".
    return "proxy init channel(127.0.0.1:" + std::to_string(localPort) + "--" + ip + ":" + std::to_string(port) +
           ") succ";
}

}  // namespace zeltest
