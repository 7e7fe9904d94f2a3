/*
 * Exercises a TcpServantSock on a loopback connection whose far end is a PosixPeer driven by the
 * test thread. Receiving tests connect their slots and call Start in one loop.Run, so that the
 * slots are in place before the first event, then let the peer write, close or reset and wait for
 * what the slots recorded. Other tests call SendSync, the address queries or the option setters
 * directly and compare the result with the logger's lines. A failed receive is an error event
 * without a log line, while a failed SendSync is a return code. Tests that expect no event call
 * Settle before they look.
 */
#include "transport/TcpServantSock.h"

#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "transport/TransError.h"
#include "transport/TransportFixture.h"

namespace zeltest {
namespace {

using zel::PacketPtr;
using zel::TcpServantSock;

// Asks the endpoint itself rather than LocalPort, which is under test here. local_endpoint throws
// when it fails, so call this while the socket is open.
std::string LocalAddr(const boost::shared_ptr<TcpServantSock>& sock) {
    return "localAddr 127.0.0.1:" + std::to_string(sock->local_endpoint().port());
}

// Waits until the stream socket holds at least n unread bytes.
bool BytesWaiting(LoopThread& loop, const boost::shared_ptr<TcpServantSock>& sock, size_t n) {
    return loop.WaitUntil([&] { return sock->available() >= n; });
}

class TcpServantSockTest : public TransportTest {};

// The two ways a peer can go: reset chooses Reset over Close, and errorText is the part of the
// message that differs. The error code is the same for both.
struct PeerEnd {
    const char* name;
    bool reset;
    const char* errorText;
};

class PeerGoneTest : public TcpServantSockTest, public ::testing::WithParamInterface<PeerEnd> {};

TEST_P(PeerGoneTest, GivesOneErrorAndNoFurtherReceive) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    EventLog& log = NewLog();
    loop.Run([&] {
        log.Attach(*sock);
        sock->Start(1);
    });
    ASSERT_TRUE(peer.WriteAll("abc"));
    // The data goes first and is awaited, so the connection ends while the socket is known to be
    // reading.
    ASSERT_TRUE(loop.WaitUntil([&] { return log.data == "abc"; }));
    const std::string localAddr = LocalAddr(sock);
    GetParam().reset ? peer.Reset() : peer.Close();
    ASSERT_TRUE(loop.WaitUntil([&] { return !log.errors.empty(); }));
    Settle();
    loop.Run([&] {
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0].first, zel::kTransErrPeerGone);
        EXPECT_EQ(log.errors[0].second,
                  std::string("tcp ipv4 socket receive error") + GetParam().errorText + "! " + localAddr);
        // Still only the chunk with "abc": the end of the stream is not handed on as an empty
        // chunk.
        EXPECT_EQ(log.chunks.size(), 1u);
    });
    EXPECT_TRUE(logger.Lines().empty()) << "receive errors are events, not log lines";
}

// The 2 beside "End of file" is Boost.Asio's own number for the end of a stream, not a system
// errno; 104 is Linux's ECONNRESET.
INSTANTIATE_TEST_SUITE_P(Ends, PeerGoneTest,
                         ::testing::Values(PeerEnd{"Close", false, "(2):End of file"},
                                           PeerEnd{"Reset", true, "(104):Connection reset by peer"}),
                         [](const ::testing::TestParamInfo<PeerEnd>& info) { return std::string(info.param.name); });

TEST_F(TcpServantSockTest, ThreeThousandBytesArriveAsBoundedBuffersInOrder) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    EventLog& log = NewLog();
    const std::string sent = StreamBytes(0, 3000);
    ASSERT_TRUE(peer.WriteAll(sent));
    // All 3000 bytes wait in the kernel before reading starts, so the split does not depend on
    // when the peer's segments arrive. A buffer holds at most 1920, so at least two are needed,
    // for example 1920 and 1080.
    ASSERT_TRUE(BytesWaiting(loop, sock, sent.size()));
    loop.Run([&] {
        log.Attach(*sock);
        sock->Start(1);
    });
    ASSERT_TRUE(loop.WaitUntil([&] { return log.data.size() >= sent.size(); }));
    loop.Run([&] {
        EXPECT_EQ(log.data, sent);
        EXPECT_GE(log.chunks.size(), 2u);
        for (size_t chunk : log.chunks) {
            EXPECT_GE(chunk, 1u);
            EXPECT_LE(chunk, zel::QMPacketBuffer::kPayloadRoom);
        }
    });
}

TEST_F(TcpServantSockTest, ReceivedBufferIsDeliveredWithItsOwnStorage) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    PacketPtr delivered;
    loop.Run([&] {
        // Keeps a reference past the slot, so the buffer can be examined after the event is over.
        sock->ConnectRecvSlot([&](PacketPtr buf, zel::TransConnPtr) { delivered = buf; });
        sock->Start(1);
    });
    ASSERT_TRUE(peer.WriteAll("xyz"));
    ASSERT_TRUE(loop.WaitUntil([&] { return delivered != nullptr; }));
    loop.Run([&] {
        // The data starts right behind the reserved head room, and the tail room is what three
        // bytes leave of the payload room: 1920 - 3 = 1917.
        EXPECT_EQ(delivered->head, delivered->storage + zel::QMPacketBuffer::kHeadRoom);
        EXPECT_EQ(delivered->Size(), 3u);
        EXPECT_EQ(delivered->TailRoom(), zel::QMPacketBuffer::kPayloadRoom - 3);
    });
}

TEST_F(TcpServantSockTest, StoppedSocketDropsReceivedDataAndStopsReading) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    EventLog& log = NewLog();
    ASSERT_TRUE(peer.WriteAll(StreamBytes(0, 3000)));
    ASSERT_TRUE(BytesWaiting(loop, sock, 3000));
    loop.Run([&] {
        log.Attach(*sock);
        sock->stopped = 1;
        sock->Start(1);
    });
    // The waiting read completes and is dropped before it takes a byte;
    // nothing re-arms.
    Settle();
    loop.Run([&] { EXPECT_EQ(sock->available(), 3000u); });
    // Without a read outstanding, even a reset must go unreported.
    peer.Reset();
    Settle();
    loop.Run([&] {
        EXPECT_TRUE(log.chunks.empty());
        EXPECT_TRUE(log.errors.empty());
    });
}

TEST_F(TcpServantSockTest, ReleasedSocketEmitsNothingAndCloses) {
    PosixPeer peer;
    boost::shared_ptr<TcpServantSock> sock = AcceptedPair(peer);
    // Watches the socket without owning it, so it can tell when the last reference has gone.
    boost::weak_ptr<TcpServantSock> weak = sock;
    int events = 0;
    loop.Run([&] {
        sock->ConnectRecvSlot([&](PacketPtr, zel::TransConnPtr) { ++events; });
        sock->ConnectErrorSlot([&](zel::TransSockPtr, const zel::QMException&) { ++events; });
        sock->Start(1);
    });
    // Drop the fixture's reference and ours while the receive is outstanding.
    loop.Run([&] { sock.reset(); });
    ReleaseOwned();
    // This holds only if the outstanding receive does not own the socket; a shared_ptr kept in its
    // handler would hold the socket open until data came.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(peer.WaitReadable(LoopThread::kWaitMs), PosixPeer::Readiness::kEof);
    // The result is ignored, since the other end is already closed. The write only checks that
    // late data calls no slot.
    peer.WriteAll("late");
    Settle();
    loop.Run([&] { EXPECT_EQ(events, 0); });
}

TEST_F(TcpServantSockTest, SlotMayReleaseTheLastOwner) {
    PosixPeer peer;
    boost::shared_ptr<TcpServantSock> sock = AcceptedPair(peer);
    boost::weak_ptr<TcpServantSock> weak = sock;
    // Leaves the local sock as the only owner outside the events, so the reset in the slot really
    // drops the last one.
    ReleaseOwned();
    int received = 0;
    loop.Run([&] {
        sock->ConnectRecvSlot([&](PacketPtr, zel::TransConnPtr) {
            ++received;
            // sock is captured by reference, so this empties the test's own variable; from here on
            // the test may look at the socket only through weak.
            sock.reset();
        });
        sock->Start(1);
    });
    ASSERT_TRUE(peer.WriteAll("bye"));
    ASSERT_TRUE(loop.WaitUntil([&] { return received == 1; }));
    // The event's TransConn was the last owner; it went when the handler returned.
    ASSERT_TRUE(loop.WaitUntil([&] { return weak.expired(); }));
    // The peer sees an orderly end: the socket closed by being destroyed, with no explicit Close.
    EXPECT_EQ(peer.WaitReadable(LoopThread::kWaitMs), PosixPeer::Readiness::kEof);
}

TEST_F(TcpServantSockTest, SlotExceptionReachesTheLoopAndReadingGoesOn) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    std::string data;
    loop.Run([&] {
        sock->ConnectRecvSlot([&](PacketPtr buf, zel::TransConnPtr) {
            data.append(reinterpret_cast<const char*>(buf->head), buf->Size());
            // Throws for the first delivery only, since data has grown to "firstsecond" by the
            // next one.
            if (data == "first") throw std::runtime_error("slot failed");
        });
        sock->Start(1);
    });
    ASSERT_TRUE(peer.WriteAll("first"));
    ASSERT_TRUE(loop.WaitUntil([&] { return data == "first"; }));
    // Arrives only if the next read was armed although the slot threw.
    ASSERT_TRUE(peer.WriteAll("second"));
    ASSERT_TRUE(loop.WaitUntil([&] { return data == "firstsecond"; }));
    // The exception travels out of the slot and through the socket to the loop, which records it
    // and goes on running.
    EXPECT_EQ(loop.EscapedCount(), 1);
    EXPECT_EQ(loop.LastEscaped(), "slot failed");
}

TEST_F(TcpServantSockTest, StartOnClosedSocketPostsNothing) {
    // Never opened. A read posted on it would fail and come back as an error event, which the
    // check after Settle would find.
    auto sock = Own<TcpServantSock>();
    EventLog& log = NewLog();
    loop.Run([&] {
        log.Attach(*sock);
        sock->Start(1);
    });
    Settle();
    loop.Run([&] { EXPECT_TRUE(log.errors.empty()); });
}

TEST_F(TcpServantSockTest, SendSyncOnFullSocketReturnsMinus9999Unlogged) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer, 4096);
    const PacketPtr buf = zel::MakePacket(StreamBytes(0, 1920).data(), 1920);
    int result = 0;
    loop.Run([&] {
        // In blocking mode SendSync would stop the loop's thread as soon as the buffers were full,
        // because this peer never reads.
        sock->SetNonBlocking();
        // Bounded: far more than both socket buffers can hold.
        for (int i = 0; i < 100000; ++i) {
            result = sock->SendSync(buf);
            if (result < 0) break;
        }
    });
    // A full socket gives the same code as a closed one, but no log line, so the code alone does
    // not tell the two apart.
    EXPECT_EQ(result, zel::kTransErrSend);
    EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(TcpServantSockTest, SendSyncOnResetConnectionReturnsMinus9996AndLogs) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    const std::string localAddr = LocalAddr(sock);
    peer.Reset();
    // The reset has to reach this side first, or the send could still succeed. poll reports
    // POLLERR without being asked for it and does not consume the pending error, so SendSync still
    // finds it.
    ASSERT_TRUE(loop.WaitUntil([&] {
        pollfd entry{sock->native_handle(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLERR);
    }));
    int result = 0;
    loop.Run([&] {
        sock->SetNonBlocking();
        result = sock->SendSync(zel::MakePacket("data", 4));
    });
    EXPECT_EQ(result, zel::kTransErrPeerGone);
    ASSERT_EQ(logger.Lines().size(), 1u);
    EXPECT_EQ(logger.Lines()[0].level, 2);
    // The remote address is empty with port 65535, because after the reset the socket has no peer
    // left to ask for.
    EXPECT_EQ(logger.Lines()[0].text, "boost exception captured(104): send: Connection reset by peer; tcp ipv4 socket "
                                      "send error! " + localAddr + ", remoteAddr :65535");
}

TEST_F(TcpServantSockTest, SendSyncReturnsBytesTakenAndLeavesBufferAlone) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    const PacketPtr buf = zel::MakePacket("hello", 5);
    int result = 0;
    loop.Run([&] {
        sock->SetNonBlocking();
        result = sock->SendSync(buf);
    });
    EXPECT_EQ(result, 5);
    // SendSync does not remove what it sent from the buffer. The caller has to use the returned
    // count to go on after a short write.
    EXPECT_EQ(buf->Size(), 5u);
    EXPECT_EQ(peer.ReadExactly(5), "hello");
}

TEST_F(TcpServantSockTest, SendSyncOnClosedSocketReturnsMinus9999AndLogs) {
    auto sock = Own<TcpServantSock>();
    int result = 0;
    loop.Run([&] { result = sock->SendSync(zel::MakePacket("x", 1)); });
    EXPECT_EQ(result, zel::kTransErrSend);
    // Searches for one line instead of comparing the whole log, because the address queries made
    // for this text log lines of their own on a closed socket.
    EXPECT_EQ(logger.CountContaining("boost exception captured(9): send: Bad file descriptor; tcp ipv4 socket send "
                                     "error! localAddr :65535, remoteAddr :65535"),
              1u);
}

TEST_F(TcpServantSockTest, AddressQueriesOfConnectedSocket) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    loop.Run([&] {
        EXPECT_EQ(sock->LocalIP(), "127.0.0.1");
        EXPECT_EQ(sock->LocalPort(), sock->local_endpoint().port());
        EXPECT_EQ(sock->RemoteIP(), "127.0.0.1");
        EXPECT_EQ(sock->RemotePort(), peer.LocalPort());
        EXPECT_EQ(sock->TransType(), 1);
        EXPECT_EQ(sock->IsConnected(), 1);
    });
    EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(TcpServantSockTest, RemoteQueriesOfUnconnectedSocketAreSilent) {
    auto sock = Own<TcpServantSock>();
    loop.Run([&] {
        // Opened but not connected: there is a descriptor but no peer. The queries then answer
        // with an empty address and port 65535, and without a log line.
        sock->open(boost::asio::ip::tcp::v4());
        EXPECT_EQ(sock->RemoteIP(), "");
        EXPECT_EQ(sock->RemotePort(), 65535);
    });
    EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(TcpServantSockTest, LocalQueriesOfClosedSocketLog) {
    auto sock = Own<TcpServantSock>();
    loop.Run([&] {
        // The order of the two calls is the order of the lines expected below. In contrast to the
        // remote queries above, a failed local query does log.
        EXPECT_EQ(sock->LocalPort(), 65535);
        EXPECT_EQ(sock->LocalIP(), "");
    });
    EXPECT_EQ(logger.Texts(), (std::vector<std::string>{"TcpServantSock::LocalPort error(9):Bad file descriptor! ",
                                                        "TcpServantSock::LocalIP error(9):Bad file descriptor! "}));
}

TEST_F(TcpServantSockTest, SetOptionsOnClosedSocketReturnsZeroSilently) {
    auto sock = Own<TcpServantSock>();
    // Starts at 1, so that the 0 must come from the calls. Each setter returns 1 on success, so
    // the sum is 0 when both refuse.
    int result = 1;
    loop.Run([&] { result = sock->SetOptions(131072) + sock->SetSendCapacity(131072); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(logger.Lines().empty());
}

// What the kernel keeps, as the system reports it (Boost.Asio halves the
// figure it reads back, so ask the system itself): SetOptions gives the
// size as is, which Linux doubles; SetSendCapacity makes the kernel keep
// exactly the size.
TEST_F(TcpServantSockTest, SetOptionsRaisesBuffersAndSendCapacityIsExact) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    auto kernelSize = [&](int option) {
        int size = 0;
        socklen_t length = sizeof size;
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros need a function that returns
        // nothing and this lambda returns the size.
        EXPECT_EQ(::getsockopt(sock->native_handle(), SOL_SOCKET, option, &size, &length), 0);
        return size;
    };
    loop.Run([&] {
        EXPECT_EQ(sock->SetOptions(131072), 1);
        // 131072 requested becomes 262144. Linux first clips a request to net.core.rmem_max or
        // wmem_max, so these exact figures need limits of at least 131072.
        EXPECT_EQ(kernelSize(SO_RCVBUF), 2 * 131072);
        EXPECT_EQ(kernelSize(SO_SNDBUF), 2 * 131072);
        boost::asio::ip::tcp::no_delay noDelay;
        sock->get_option(noDelay);
        EXPECT_TRUE(noDelay.value());
        EXPECT_EQ(sock->SetSendCapacity(131072), 1);
        // The send buffer goes from 262144 down to 131072, so the call replaces the earlier
        // setting, and the receive buffer checked next keeps its size.
        EXPECT_EQ(kernelSize(SO_SNDBUF), 131072);
        EXPECT_EQ(kernelSize(SO_RCVBUF), 2 * 131072);
    });
    EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(TcpServantSockTest, EventConnForwardsToItsSocket) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    EventLog& log = NewLog();
    loop.Run([&] {
        log.Attach(*sock, true);
        sock->Start(1);
    });
    ASSERT_TRUE(peer.WriteAll("one"));
    ASSERT_TRUE(loop.WaitUntil([&] { return log.recvConns.size() == 1; }));
    // Sent only after the first event has come; written together, both words could arrive in one
    // read and recvConns would stay at one entry.
    ASSERT_TRUE(peer.WriteAll("two"));
    ASSERT_TRUE(loop.WaitUntil([&] { return log.recvConns.size() == 2; }));
    loop.Run([&] {
        const zel::TransConnPtr conn = log.recvConns[0];
        // One handle per socket, not one per event.
        EXPECT_EQ(log.recvConns[0], log.recvConns[1]);
        EXPECT_EQ(log.recvConns[1]->GetSock(), conn->GetSock());
        EXPECT_EQ(conn->GetSock().get(), static_cast<zel::TransSock*>(sock.get()));
        EXPECT_EQ(conn->LocalIP(), sock->LocalIP());
        EXPECT_EQ(conn->LocalPort(), sock->LocalPort());
        EXPECT_EQ(conn->RemoteIP(), sock->RemoteIP());
        EXPECT_EQ(conn->RemotePort(), sock->RemotePort());
        EXPECT_EQ(conn->TransType(), 1);
        conn->Send(zel::MakePacket("via conn", 8));
        // The kept handles share ownership of the socket, so they are released here on the loop.
        log.recvConns.clear();
    });
    EXPECT_EQ(peer.ReadExactly(8), "via conn");
}

}  // namespace
}  // namespace zeltest
