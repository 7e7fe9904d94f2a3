// Asynchronous Send: whole buffers, in call order, one write in flight, a
// bounded queue.
#include "transport/TcpServantSock.h"

#include <array>
#include <cstring>
#include <new>
#include <string>

#include <boost/asio/socket_base.hpp>
#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "transport/FailingAllocation.h"
#include "transport/TransError.h"
#include "transport/TransportFixture.h"

namespace zeltest {
namespace {

using zel::PacketPtr;
using zel::TcpServantSock;

class TcpServantSendTest : public TransportTest {};

TEST_F(TcpServantSendTest, SlowPeerGetsEveryByteInOrder) {
    constexpr size_t kBuffers = 4000;  // 7.68 MB, far beyond both socket buffers
    constexpr size_t kChunk = zel::QMPacketBuffer::kPayloadRoom;
    PosixPeer peer;
    auto sock = AcceptedPair(peer, 65536);
    EventLog& log = NewLog();
    loop.Run([&] {
        log.Attach(*sock);
        ASSERT_EQ(sock->SetOptions(131072), 1);
        // Buffer i carries stream bytes i * 1920 to i * 1920 + 1919, so the buffers joined equal
        // one StreamBytes call. The pattern repeats after 251 bytes, which does not divide 1920:
        // buffer 0 starts with 0, buffer 1 with 163, so swapped neighbours show.
        for (size_t i = 0; i < kBuffers; ++i) sock->Send(zel::MakePacket(StreamBytes(i * kChunk, kChunk).data(), kChunk));
    });
    // The peer has not read yet: the socket is backed up with buffers waiting.
    ASSERT_TRUE(loop.WaitUntil([&] { return !log.sent.empty(); }));
    size_t queued = 0;
    loop.Run([&] { queued = sock->QueuedSends(); });
    EXPECT_GT(queued, 1u);

    // Blocks only the test thread; the loop goes on writing as the peer makes room. A stalled
    // sender gives a short string after the receive timeout and fails the size check instead of
    // hanging the test.
    const std::string received = peer.ReadExactly(kBuffers * kChunk);
    ASSERT_EQ(received.size(), kBuffers * kChunk);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 7.68 MB.
    EXPECT_TRUE(received == StreamBytes(0, kBuffers * kChunk)) << "stream differs from what was sent";
    // The peer can hold the last byte before the loop has handled that write's completion, so the
    // events are awaited separately.
    ASSERT_TRUE(loop.WaitUntil([&] { return log.sent.size() == kBuffers; }));
    loop.Run([&] {
        EXPECT_EQ(log.SentBytes(), kBuffers * kChunk);
        // One event per Send with the size of the whole buffer, however many pieces the kernel
        // took it in.
        for (unsigned int bytes : log.sent) EXPECT_EQ(bytes, kChunk);
        EXPECT_TRUE(log.errors.empty());
        EXPECT_EQ(sock->QueuedSends(), 0u);
    });
}

TEST_F(TcpServantSendTest, FullQueueReportsMinus9000AndDropsThatBuffer) {
    constexpr size_t kAccepted = TcpServantSock::kSendQueueLimit + 1;  // one in flight, the rest waiting
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    EventLog& log = NewLog();
    std::string localAddr;
    loop.Run([&] {
        log.Attach(*sock);
        localAddr = "localAddr 127.0.0.1:" + std::to_string(sock->LocalPort());
        // In one handler, so no write can complete in between.
        for (size_t i = 0; i < kAccepted + 1; ++i) {
            const std::string record = "#" + std::to_string(100000 + i);  // 7 bytes
            sock->Send(zel::MakePacket(record.data(), record.size()));
        }
    });
    // The accepted records run from #100000 to #100000 + kSendQueueLimit. The one Send after them
    // is refused, so its record must be missing from the stream.
    std::string expected;
    for (size_t i = 0; i < kAccepted; ++i) expected += "#" + std::to_string(100000 + i);
    EXPECT_EQ(peer.ReadExactly(expected.size()), expected);
    ASSERT_TRUE(loop.WaitUntil([&] { return log.sent.size() == kAccepted && !log.errors.empty(); }));
    Settle();
    // ReadExactly stopped at the expected length, so a record sent by mistake would still lie
    // unread here. kTimeout also rules out that the refusal closed the connection.
    EXPECT_EQ(peer.WaitReadable(100), PosixPeer::Readiness::kTimeout) << "the refused buffer was sent";
    loop.Run([&] {
        // Asked of the socket, because this test sets no size itself and the error text quotes the
        // current one.
        boost::asio::socket_base::send_buffer_size size;
        sock->get_option(size);
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0].first, zel::kTransErrSendIncomplete);
        EXPECT_EQ(log.errors[0].second, "tcp ipv4 socket send incompleted!, send buffer size:" +
                                            std::to_string(size.value()) + " " + localAddr);
        EXPECT_EQ(log.sent.size(), kAccepted);
    });
}

TEST_F(TcpServantSendTest, ResetPeerGivesOneErrorForAWholeQueue) {
    constexpr size_t kChunk = zel::QMPacketBuffer::kPayloadRoom;
    PosixPeer peer;
    auto sock = AcceptedPair(peer, 4096);
    EventLog& log = NewLog();
    loop.Run([&] {
        log.Attach(*sock);
        sock->SetOptions(65536);
        // 2000 * 1920 is 3.84 MB, far more than the small buffers on both sides hold, so much of
        // the queue is still waiting when the peer resets.
        for (size_t i = 0; i < 2000; ++i) sock->Send(zel::MakePacket(StreamBytes(0, kChunk).data(), kChunk));
    });
    ASSERT_TRUE(loop.WaitUntil([&] { return sock->QueuedSends() < 2000; }));
    peer.Reset();
    ASSERT_TRUE(loop.WaitUntil([&] { return !log.errors.empty(); }));
    // The buffers dropped with the queue must not report one by one; this leaves time for such
    // extra errors to show.
    Settle();
    loop.Run([&] {
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0].first, zel::kTransErrPeerGone);
        EXPECT_EQ(log.errors[0].second.rfind("tcp ipv4 socket send error(104):Connection reset by peer! localAddr "
                                             "127.0.0.1:",
                                             0),
                  0u)
            << log.errors[0].second;
        EXPECT_EQ(sock->QueuedSends(), 0u);
    });
}

// A capped socket takes no more than keeps the peer's unacknowledged bytes
// within the cap (a gathered write is cut short), takes nothing at the cap,
// and a readiness wait then ends once the peer reads and acknowledges.
TEST_F(TcpServantSendTest, UnackedCapCutsWritesAndAcknowledgementsWakeTheWriter) {
    constexpr size_t kChunk = zel::QMPacketBuffer::kPayloadRoom;
    // Linux reports a stream socket writable only while its free send space is at least half of
    // what is queued, which means up to two thirds full. Two thirds of 131072 is about 87381, so a
    // socket filled to 100000 stays unwritable until the peer acknowledges.
    constexpr size_t kLimit = 100000;  // above two thirds of the 128 KB send buffer
    constexpr int kWrites = 1000;
    PosixPeer peer;
    // A window small enough to leave most unacknowledged, large enough for
    // big segments (small ones would fill the send buffer before the cap).
    auto sock = AcceptedPair(peer, 65536);
    std::array<zel::PacketPtr, TcpServantSock::kMaxGather> blocks;
    // The cap can cut the gathered write only if more than kLimit bytes are offered: at 1920 bytes
    // a block, that takes at least 53 blocks.
    size_t offered = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        blocks[i] = zel::MakePacket(StreamBytes(i * kChunk, kChunk).data(), kChunk);
        offered += kChunk;
    }
    size_t written = 0;
    std::string tail;
    size_t unacked = 0;
    bool woken = false;
    loop.Run([&] {
        ASSERT_EQ(sock->SetOptions(131072), 1);
        // Must follow SetOptions, which leaves a doubled send buffer of 262144 bytes on Linux.
        // This call brings it to exactly 131072, the figure that kLimit is chosen for.
        ASSERT_EQ(sock->SetSendCapacity(131072), 1);
        sock->SetNonBlocking();
        sock->LimitUnacked(kLimit);
        const int first = sock->SendSyncGather(blocks.data(), blocks.size());
        ASSERT_GT(first, 0);
        EXPECT_LT(static_cast<size_t>(first), offered);
        written = static_cast<size_t>(first);
        // The peer's small window leaves the rest unacknowledged: the cap binds.
        for (int i = 0; i < kWrites; ++i) {
            // A single write can be cut as well: with 1000 bytes left below the cap, 1000 of the
            // 1920 are taken. So tail gets just the count returned, and kWrites only bounds the
            // loop.
            const int more = sock->SendSync(blocks[0]);
            if (more <= 0) break;
            tail += std::string(reinterpret_cast<const char*>(blocks[0]->Data()), static_cast<size_t>(more));
        }
        // At the cap the result is 0, which differs from the kTransErrSend that a full
        // non-blocking socket gives.
        EXPECT_EQ(sock->SendSync(blocks[0]), 0);
        // The system's own figure is checked beside the socket's PeakUnacked, so a mistake in the
        // socket's count cannot hide.
        ASSERT_TRUE(zel::platform::UnacknowledgedBytes(sock->native_handle(), unacked));
        EXPECT_LE(unacked, kLimit);
        EXPECT_LE(sock->PeakUnacked(), kLimit);
        EXPECT_GT(sock->PeakUnacked(), 0u);
        // Started while the socket is at its cap. Only a completion without error sets woken, so a
        // cancelled wait does not count as a wake-up.
        sock->async_wait(boost::asio::ip::tcp::socket::wait_write,
                         [&woken](const boost::system::error_code& error) { woken = !error; });
    });
    Settle();
    loop.Run([&] { EXPECT_FALSE(woken) << "woken while at the cap"; });
    // What was taken: a prefix of the gathered blocks, then pieces of block 0.
    const std::string received = peer.ReadExactly(written + tail.size());
    EXPECT_TRUE(received == StreamBytes(0, written) + tail);
    // ReadExactly has emptied the peer's buffer by now; the acknowledgements that follow let the
    // wait end.
    ASSERT_TRUE(loop.WaitUntil([&] { return woken; }));
    loop.Run([&] { EXPECT_GT(sock->SendSync(blocks[0]), 0); });
}

// The value of stopped is put into the socket's flag before Send, and errors is the number of
// error events expected: 1 for a running socket, 0 for a stopped one.
struct ClosedSendCase {
    const char* name;
    int32_t stopped;
    size_t errors;
};

class ClosedSocketSendTest : public TcpServantSendTest, public ::testing::WithParamInterface<ClosedSendCase> {};

TEST_P(ClosedSocketSendTest, FailsWithMinus9999UnlessStopped) {
    // Never opened, so there is no descriptor to write to, which gives error 9 in the text below.
    auto sock = Own<TcpServantSock>();
    EventLog& log = NewLog();
    loop.Run([&] {
        log.Attach(*sock);
        sock->stopped = GetParam().stopped;
        sock->Send(zel::MakePacket("x", 1));
    });
    Settle();
    loop.Run([&] {
        ASSERT_EQ(log.errors.size(), GetParam().errors);
        if (!log.errors.empty()) {
            EXPECT_EQ(log.errors[0].first, zel::kTransErrSend);
            EXPECT_EQ(log.errors[0].second.rfind("tcp ipv4 socket send error(9):Bad file descriptor! localAddr", 0), 0u);
        }
        EXPECT_TRUE(log.sent.empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Flag, ClosedSocketSendTest,
                         ::testing::Values(ClosedSendCase{"Running", 0, 1}, ClosedSendCase{"Stopped", 1, 0}),
                         [](const ::testing::TestParamInfo<ClosedSendCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TcpServantSendTest, EmptyBufferSendsAndReportsNothing) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    EventLog& log = NewLog();
    loop.Run([&] {
        log.Attach(*sock);
        // A buffer as constructed holds no payload. The one-byte send behind it shows that the
        // queue still moves, and gives the test an event to wait for.
        sock->Send(PacketPtr(new zel::QMPacketBuffer));
        sock->Send(zel::MakePacket("z", 1));
    });
    EXPECT_EQ(peer.ReadExactly(1), "z");
    ASSERT_TRUE(loop.WaitUntil([&] { return !log.sent.empty(); }));
    Settle();
    loop.Run([&] { EXPECT_EQ(log.sent, std::vector<unsigned int>{1}); });
}

TEST_F(TcpServantSendTest, SendAfterCloseFailsOnTheClosedSocket) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer, 4096);
    EventLog& log = NewLog();
    loop.Run([&] {
        log.Attach(*sock);
        for (int i = 0; i < 500; ++i) sock->Send(zel::MakePacket(StreamBytes(0, 1920).data(), 1920));
        sock->Close();
        // Close empties the queue at once, in the same handler. The buffers dropped this way add
        // no errors: the single one expected below has the code that Send gives on a closed
        // socket.
        EXPECT_EQ(sock->QueuedSends(), 0u);
        sock->Send(zel::MakePacket("after", 5));
    });
    ASSERT_TRUE(loop.WaitUntil([&] { return !log.errors.empty(); }));
    Settle();
    loop.Run([&] {
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0].first, zel::kTransErrSend);
    });
    // Only the address queries of the closed socket's error text log.
    for (const std::string& line : logger.Texts()) EXPECT_EQ(line.rfind("TcpServantSock::Local", 0), 0u) << line;
}

// A write that cannot even be started (here the allocation for it fails)
// leaves no write-in-flight mark behind: what was queued is dropped, the
// failure is reported once, and the next Send writes again.
TEST_F(TcpServantSendTest, WriteThatCannotStartIsReportedOnceAndSendingGoesOn) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    EventLog& log = NewLog();
    bool threw = false;
    bool failed = false;
    loop.Run([&] {
        log.Attach(*sock);
        // Made before failNext exists, so that the allocation that fails belongs to Send and not
        // to the packet.
        const PacketPtr lost = zel::MakePacket("lost", 4);
        try {
            const FailNextAllocation failNext;
            sock->Send(lost);
            // Reached only if Send kept the failure to itself; a bad_alloc that gets out sets both
            // flags. The two checks after the handler thus tell "nothing could fail" from "the
            // failure escaped".
            failed = failNext.Failed();
        } catch (const std::bad_alloc&) {
            threw = failed = true;
        }
    });
    ASSERT_TRUE(failed) << "Send allocated nothing that could fail";
    EXPECT_FALSE(threw) << "the failure escaped Send";
    Settle();
    loop.Run([&] {
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0].first, zel::kTransErrSend);
        EXPECT_EQ(sock->QueuedSends(), 0u);
        // If the failed Send had left its write marked as in flight, this buffer would wait behind
        // it for good and never reach the peer.
        sock->Send(zel::MakePacket("next", 4));
    });
    EXPECT_EQ(peer.ReadExactly(4), "next");
    ASSERT_TRUE(loop.WaitUntil([&] { return !log.sent.empty(); }));
    Settle();
    loop.Run([&] {
        // Only "next" counts as sent; the lost buffer shows up as an error and not as a sent
        // event.
        EXPECT_EQ(log.sent, std::vector<unsigned int>{4});
        EXPECT_EQ(log.errors.size(), 1u);
    });
    EXPECT_EQ(logger.CountContaining("socket async_send error!"), 1u) << logger.Transcript();
}

}  // namespace
}  // namespace zeltest
