// A listener that runs out of descriptors: the channel and its live sessions
// stay, one line says so, and the waiting connection is accepted once
// descriptors are free again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ChannelHarness.h"
#include "log/LogUtil.h"
#include "platform/TimeSeam.h"
#include "support/LoopbackClient.h"
#include "support/SocketFd.h"
#include "log/QMException.h"
#include "transport/TcpServerSock.h"
#include "zelclient.h"

namespace zeltest {
namespace {

// Virtual time runs this much faster, so the listener's retries come every
// few real milliseconds while the idle rule stays far away.
constexpr uint32_t kSpeed = 10;
constexpr uint32_t kRetryMs = 500;

// Lowers the process's descriptor limit to the lowest free descriptor, so
// that no new one can be had; puts the limit back on destruction.
class DescriptorShortage {
public:
    DescriptorShortage() {
        if (::getrlimit(RLIMIT_NOFILE, &original_) != 0) return;
        const int lowestFree = ::dup(0);
        if (lowestFree < 0) return;
        ::close(lowestFree);
        rlimit tight = original_;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~DescriptorShortage() { End(); }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

    bool Active() const { return active_; }
    void End() {
        if (active_) ::setrlimit(RLIMIT_NOFILE, &original_);
        active_ = false;
    }

private:
    rlimit original_{};
    bool active_ = false;
};

void WarmUpErrorEvent() {
    boost::asio::io_service service;
    const auto listener = boost::make_shared<zel::TcpServerSock>(service);
    bool reported = false;
    listener->ConnectErrorSlot([&](const zel::TransSockPtr&, const zel::QMException&) { reported = true; });
    listener->EmitError(listener, zel::QMException("warm-up", 0));
    EXPECT_TRUE(reported);
}

bool ConnectBlocking(int fd, uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

TEST_F(ChannelTest, AcceptWithoutDescriptorsKeepsTheChannelAndItsSessions) {
    zel::TimeSeam::SetSpeed(kSpeed);
    const uint16_t port = OpenChannel("127.0.0.2", 8100);
    LoopbackClient live("127.0.0.1", port);
    ASSERT_TRUE(live.WriteAll("before"));
    ASSERT_EQ(live.ReadExactly(6), "before");
    // The undefined-behaviour sanitizer's first check of a type needs a
    // descriptor: the test's logger and a listener's error event are used
    // once before the shortage.
    ASSERT_TRUE(logger.WaitFor(SuccLine(port, "127.0.0.2", 8100), 1));
    WarmUpErrorEvent();
    // Made before the shortage: connecting needs no new descriptor.
    SocketFd waiting(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(waiting.Valid());

    const std::string pausedLine = "proxy channel(127.0.0.1:" + std::to_string(port) +
                                   "--127.0.0.2:8100) accept paused, sessions kept, accepting again every 500 ms: "
                                   "tcp ipv4 acceptor accept error(24):Too many open files! localAddr 127.0.0.1:" +
                                   std::to_string(port);
    {
        DescriptorShortage shortage;
        if (!shortage.Active()) GTEST_SKIP() << "cannot lower the descriptor limit";
        // The handshake completes in the kernel; the library's accept fails.
        ASSERT_TRUE(ConnectBlocking(waiting.Get(), port));
        ASSERT_TRUE(logger.WaitFor(pausedLine, 10000)) << logger.Transcript();
        // Retries fail meanwhile, every 50 ms of real time, and add no line.
        const uint32_t paused = zel::NowMilliseconds();
        ASSERT_TRUE(Eventually([&] { return zel::NowMilliseconds() - paused > 4 * kRetryMs; }));
        ASSERT_TRUE(live.WriteAll("during"));
        EXPECT_EQ(live.ReadExactly(6), "during");
    }
    // Accepted at the next retry, and carried like any other.
    std::string echoed;
    ASSERT_EQ(::send(waiting.Get(), "after", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(Eventually([&] {
        char buffer[16];
        const ssize_t n = ::recv(waiting.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) echoed.append(buffer, static_cast<size_t>(n));
        return echoed.size() >= 5;
    }, 10000)) << logger.Transcript();
    EXPECT_EQ(echoed, "after");
    EXPECT_EQ(logger.CountContaining("accept paused"), 1u) << logger.Transcript();
    EXPECT_EQ(logger.CountContaining("sock exception"), 0u);
    EXPECT_TRUE(ListensInThisProcess(port));
    ASSERT_TRUE(live.WriteAll("still"));
    EXPECT_EQ(live.ReadExactly(5), "still");
}

}  // namespace
}  // namespace zeltest
