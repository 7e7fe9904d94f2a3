/*
 * Checks how DeadPeerDetection turns a bound in seconds into keepalive timing, and what Apply does
 * to real sockets. The first test compares the computed numbers alone; the others apply a bound to
 * open and closed sockets, reading the options back from the kernel where they can be set.
 */
#include "transport/DeadPeerDetection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

namespace zeltest {
namespace {

using zel::DeadPeerDetection;

// A bound and the timing expected from it, in seconds except for the last field.
struct SplitCase {
    uint32_t bound;
    uint32_t idle;
    uint32_t interval;
    uint32_t probes;
    uint32_t userTimeoutMs;
};

// How a bound is split into keepalive timing; a bound beyond the largest is
// taken as the largest.
TEST(DeadPeerDetectionTest, BoundSplitsIntoProbesThatEndWithinIt) {
    // The last probe leaves at idle + (probes - 1) * interval. For 30 that means probes at 10, 15,
    // 20 and 25 s; for 45 the last one goes at 15 + 4 * 7 = 43 s.
    const SplitCase cases[] = {
        {1, 1, 1, 1, 1000},      {2, 1, 1, 1, 2000},          {3, 1, 1, 2, 3000},
        {30, 10, 5, 4, 30000},   {45, 15, 7, 5, 45000},       {86400, 28800, 14400, 4, 86400000},
        {90000, 28800, 14400, 4, 86400000},
    };
    for (const SplitCase& c : cases) {
        const DeadPeerDetection detection(c.bound);
        EXPECT_TRUE(detection.Enabled()) << c.bound;
        EXPECT_EQ(detection.IdleSeconds(), c.idle) << c.bound;
        EXPECT_EQ(detection.IntervalSeconds(), c.interval) << c.bound;
        EXPECT_EQ(detection.ProbeCount(), c.probes) << c.bound;
        EXPECT_EQ(detection.UserTimeoutMs(), c.userTimeoutMs) << c.bound;
    }
}

int IntOption(boost::asio::ip::tcp::socket& socket, int level, int name) {
    // The -1 is returned when the option cannot be read, and no test expects it, so such a failure
    // shows as a mismatch.
    int value = -1;
    socklen_t size = sizeof(value);
    return ::getsockopt(socket.native_handle(), level, name, &value, &size) == 0 ? value : -1;
}

TEST(DeadPeerDetectionTest, OffLeavesTheSocketAsItWasAndOnSetsEveryOption) {
    boost::asio::io_service io;
    boost::asio::ip::tcp::socket off(io, boost::asio::ip::tcp::v4());
    boost::system::error_code error;
    DeadPeerDetection(0).Apply(off, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(IntOption(off, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(IntOption(off, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);

    // An IPv6 socket this time: the TCP options are the same for both families. With a bound of 12
    // the probes go at 4, 6, 8 and 10 s, before the user timeout of 12 s.
    boost::asio::ip::tcp::socket on(io, boost::asio::ip::tcp::v6());
    DeadPeerDetection(12).Apply(on, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(IntOption(on, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(on, IPPROTO_TCP, TCP_KEEPIDLE), 4);
    EXPECT_EQ(IntOption(on, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(IntOption(on, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(IntOption(on, IPPROTO_TCP, TCP_USER_TIMEOUT), 12000);
}

TEST(DeadPeerDetectionTest, ClosedSocketReportsTheRefusal) {
    boost::asio::io_service io;
    // Made without a protocol, so it is never opened and has no descriptor to set options on.
    boost::asio::ip::tcp::socket closed(io);
    boost::system::error_code error;
    DeadPeerDetection(5).Apply(closed, error);
    EXPECT_TRUE(error);
}

}  // namespace
}  // namespace zeltest
