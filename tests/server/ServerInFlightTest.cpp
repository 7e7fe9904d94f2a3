// What a cut of the tunnel connection destroys in flight must fit in the
// history of the side that resends it: the zel-server binary against a
// client that speaks the protocol by hand.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

#include "ServerProcess.h"
#include "TestDestination.h"
#include "TunnelTestClient.h"
#include "support/Payload.h"

namespace zeltest {
namespace {

constexpr const char* kLoopbackRule = "127.0.0.0/8";
constexpr size_t kClientHistory = 307200;
// Of its history, a client leaves this to the server's receive queue.
constexpr size_t kServerReceiveShare = 131072;
// A library session's receive buffer (the kernel doubles it to 256 KB).
constexpr int kClientReceiveBuffer = 131072;
// No progress for this long: the far side has stopped taking bytes.
constexpr int kQuietMs = 300;
constexpr int kLongMs = 20000;

using Clock = std::chrono::steady_clock;

std::vector<std::string> Args() { return {"--listen", "127.0.0.1:0", "--allow", kLoopbackRule}; }

int CountFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

LoopbackClient Connect(const ServerProcess& server, const InitMessage& init) {
    LoopbackClient client("127.0.0.1", server.Port());
    EXPECT_TRUE(client.Connected());
    EXPECT_TRUE(client.WriteAll(EncodeInit(init)));
    return client;
}

size_t Queued(int fd, unsigned long request) {
    int value = 0;
    return ::ioctl(fd, request, &value) == 0 && value > 0 ? static_cast<size_t>(value) : 0;
}

// Writes bytes[from, ...) without blocking until the socket has taken
// nothing for kQuietMs (or everything went, or the deadline passed); the
// bytes the kernel took.
size_t WriteUntilStalled(int fd, const std::string& bytes, size_t from) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLongMs);
    size_t at = from;
    while (at < bytes.size() && Clock::now() < deadline) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, kQuietMs) <= 0) break;
        const ssize_t sent = ::send(fd, bytes.data() + at, std::min<size_t>(bytes.size() - at, 65536),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN) break;
        if (sent > 0) at += static_cast<size_t>(sent);
    }
    return at - from;
}

// Waits (bounded) until the client's receive queue stops growing: the
// server has nothing more it may send. False when it never settled.
bool WaitUntilReceiveQueueSettles(int fd) {
    constexpr int kChecks = 200;
    constexpr int kQuietChecks = kQuietMs / 20;
    size_t last = Queued(fd, SIOCINQ);
    int quiet = 0;
    for (int check = 0; check < kChecks && quiet < kQuietChecks; ++check) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t now = Queued(fd, SIOCINQ);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return quiet >= kQuietChecks;
}

// Client to destination: the destination stops reading after a fast start
// (which lets receive autotuning grow), the server stops reading the tunnel,
// and the cut destroys the server's receive queue. That queue must stay
// within the share the client leaves it, and the resume carries on exactly.
TEST(ServerInFlightTest, StalledDestinationKeepsTheTunnelReceiveQueueWithinItsShare) {
    TestDestination sink(TestDestination::Mode::kRecord);
    ServerProcess server(Args());
    ASSERT_TRUE(server.Started());
    Payload payload(Payload::SeedForTest());
    const std::string bytes = payload.Bytes(48u << 20);
    constexpr size_t kFastStart = 16u << 20;

    LoopbackClient first = Connect(server, FirstConnect(sink.Port()));
    const auto ack = ReadInitAck(first);
    ASSERT_TRUE(ack);
    ASSERT_TRUE(first.WriteAll(bytes.substr(0, kFastStart), kLongMs));
    ASSERT_TRUE(sink.WaitReceived(kFastStart, kLongMs));
    sink.SetReadingPaused(true);
    const size_t written = kFastStart + WriteUntilStalled(first.Fd(), bytes, kFastStart);
    ASSERT_LT(written, bytes.size()) << "the destination never pushed back";
    const size_t clientUnacked = Queued(first.Fd(), SIOCOUTQ);
    first.Reset();

    LoopbackClient second = Connect(server, Resume(sink.Port(), ack->sessionId, 0));
    const auto resumed = ReadInitAck(second);
    ASSERT_TRUE(resumed);
    ASSERT_LE(resumed->byteReceived + clientUnacked, written);
    const size_t lostInServer = written - clientUnacked - resumed->byteReceived;
    EXPECT_LE(lostInServer, kServerReceiveShare) << "written " << written << ", unacknowledged " << clientUnacked
                                                 << ", server holds " << resumed->byteReceived;

    sink.SetReadingPaused(false);
    ASSERT_TRUE(second.WriteAll(bytes.substr(resumed->byteReceived), kLongMs));
    ASSERT_TRUE(sink.WaitReceived(bytes.size(), kLongMs));
    EXPECT_TRUE(sink.Received() == bytes) << "stream differs after the resume";
}

// Destination to client: the client (with a library session's receive
// buffer) stops reading at random points until the server can send no more,
// and is cut there. Whatever the server's kernel and the client's receive
// queue held is resent from the history, every time.
// ZEL_INFLIGHT_CUTS sets the number of cuts (default 4).
TEST(ServerInFlightTest, CutsWhileTheClientStallsAlwaysResumeIdentical) {
    const int cuts = CountFromEnvironment("ZEL_INFLIGHT_CUTS", 4);
    const uint64_t seed = Payload::SeedForTest();
    Payload payload(seed);
    const std::string bytes = payload.Bytes(static_cast<size_t>(cuts + 1) * (4u << 20));
    TestDestination source(TestDestination::Mode::kServe, bytes);
    ServerProcess server(Args());
    ASSERT_TRUE(server.Started());

    std::string received;
    auto client = std::make_unique<LoopbackClient>(Connect(server, FirstConnect(source.Port())));
    const auto ack = ReadInitAck(*client);
    ASSERT_TRUE(ack);
    for (int cut = 0; cut < cuts; ++cut) {
        ASSERT_EQ(::setsockopt(client->Fd(), SOL_SOCKET, SO_RCVBUF, &kClientReceiveBuffer,
                               sizeof kClientReceiveBuffer), 0);
        const size_t part = std::min<size_t>(payload.Between(1, 2u << 20), bytes.size() - received.size());
        ASSERT_TRUE(client->ReadExactly(part, received, kLongMs)) << "cut " << cut;
        ASSERT_TRUE(WaitUntilReceiveQueueSettles(client->Fd())) << "cut " << cut << " seed " << seed;
        client->Reset();
        client = std::make_unique<LoopbackClient>(
            Connect(server, Resume(source.Port(), ack->sessionId, received.size())));
        const auto resumed = ReadInitAck(*client);
        ASSERT_TRUE(resumed) << "cut " << cut << " at " << received.size() << " seed " << seed;
    }
    EXPECT_TRUE(client->ReadUntilEof(received, kLongMs, bytes.size() + 1));
    EXPECT_TRUE(received == bytes) << received.size() << " bytes, seed " << seed;
    EXPECT_EQ(server.CountInLog("data lost"), 0u);
}

}  // namespace
}  // namespace zeltest
