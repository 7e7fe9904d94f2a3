#include "transport/TcpServantSock.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/TransportFixture.h"

namespace zeltest {
namespace {

using zel::PacketPtr;
using zel::QMPacketBuffer;
using zel::TcpServantSock;

class TcpServantBatchTest : public TransportTest {
protected:
    // The peer writes bytes and they all wait in the socket's kernel queue.
    bool Backlog(PosixPeer& peer, const boost::shared_ptr<TcpServantSock>& sock, const std::string& bytes) {
        return peer.WriteAll(bytes) && loop.WaitUntil([&] { return sock->available() >= bytes.size(); });
    }
};

// A large backlog is read with scatter reads: every buffer bounded and
// non-empty, the bytes whole and in order, and buffers of one read flagged
// as followed by more, the last one of each read not.
TEST_F(TcpServantBatchTest, BacklogArrivesInBoundedBuffersInOrderWithReadEndsMarked) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    const std::string sent = StreamBytes(0, 100000);
    ASSERT_TRUE(Backlog(peer, sock, sent));
    std::string received;
    std::vector<size_t> sizes;
    std::vector<bool> followed;
    loop.Run([&] {
        sock->ConnectRecvSlot([&](PacketPtr buf, zel::TransConnPtr) {
            received.append(reinterpret_cast<const char*>(buf->head), buf->Size());
            sizes.push_back(buf->Size());
            followed.push_back(TcpServantSock::MoreOfReadFollows());
        });
        sock->Start(1);
    });
    ASSERT_TRUE(loop.WaitUntil([&] { return received.size() >= sent.size(); }));
    loop.Run([&] {
        EXPECT_TRUE(received == sent);
        for (size_t size : sizes) {
            EXPECT_GE(size, 1u);
            EXPECT_LE(size, QMPacketBuffer::kPayloadRoom);
        }
        // A buffer followed by more of its read is full.
        for (size_t i = 0; i < sizes.size(); ++i) {
            if (followed[i]) {
                EXPECT_EQ(sizes[i], QMPacketBuffer::kPayloadRoom) << "buffer " << i;
            }
        }
        EXPECT_FALSE(followed.back());
        // The backlog was there at once: reads widened to several buffers.
        EXPECT_LT(std::count(followed.begin(), followed.end(), false), static_cast<long>(sizes.size()) / 4);
        EXPECT_FALSE(TcpServantSock::MoreOfReadFollows());
    });
}

// A read slot gets one event per read with all the chunks it filled: the
// backlog arrives whole in fewer events than chunks, every chunk but an
// event's last one full.
TEST_F(TcpServantBatchTest, ReadSlotGetsOneEventPerReadWithItsChunks) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    const std::string sent = StreamBytes(0, 100000);
    ASSERT_TRUE(Backlog(peer, sock, sent));
    std::string received;
    std::vector<size_t> eventSizes;
    size_t chunks = 0;
    size_t shortInside = 0;
    loop.Run([&] {
        sock->ConnectReadSlot([&](const zel::ReceivedChunks& read, const zel::TransConnPtr& conn) {
            EXPECT_EQ(conn->GetSock().get(), static_cast<zel::TransSock*>(sock.get()));
            eventSizes.push_back(read.Count());
            for (size_t i = 0; i < read.Count(); ++i) {
                received.append(reinterpret_cast<const char*>(read[i]->head), read[i]->Size());
                if (i + 1 < read.Count() && read[i]->Size() != QMPacketBuffer::kPayloadRoom) ++shortInside;
            }
            chunks += read.Count();
        });
        sock->Start(1);
    });
    ASSERT_TRUE(loop.WaitUntil([&] { return received.size() >= sent.size(); }));
    loop.Run([&] {
        EXPECT_TRUE(received == sent);
        EXPECT_EQ(shortInside, 0u);
        EXPECT_LT(eventSizes.size() * 4, chunks);
        for (size_t count : eventSizes) EXPECT_GE(count, 1u);
    });
}

// A user that abandons the socket while handling a chunk gets no more chunks
// of that read.
TEST_F(TcpServantBatchTest, ChunksOfAReadStopOnceTheSocketIsAbandoned) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    const std::string sent = StreamBytes(0, 20000);
    ASSERT_TRUE(Backlog(peer, sock, sent));
    size_t handed = 0;
    size_t inRead = 0;
    loop.Run([&] {
        sock->Start(1);
        // Widened reads first, so that one read holds several chunks.
        sock->ConnectReadSlot([&](const zel::ReceivedChunks& read, const zel::TransConnPtr&) {
            if (read.Count() < 2 || inRead != 0) return;
            inRead = read.Count();
            read.ForEach([&](const PacketPtr&) {
                ++handed;
                sock->stopped = 1;
            });
        });
    });
    ASSERT_TRUE(loop.WaitUntil([&] { return inRead != 0; }));
    loop.Run([&] {
        EXPECT_GE(inRead, 2u);
        EXPECT_EQ(handed, 1u);
        EXPECT_FALSE(TcpServantSock::MoreOfReadFollows());
    });
}

// Held, the socket delivers at most the read already under way; released, the
// rest follows in order and nothing is lost.
TEST_F(TcpServantBatchTest, HeldReceiveStopsDeliveryUntilReleased) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    std::string received;
    loop.Run([&] {
        sock->ConnectRecvSlot([&](PacketPtr buf, zel::TransConnPtr) {
            received.append(reinterpret_cast<const char*>(buf->head), buf->Size());
        });
        sock->Start(1);
    });
    ASSERT_TRUE(peer.WriteAll("first"));
    ASSERT_TRUE(loop.WaitUntil([&] { return received == "first"; }));
    loop.Run([&] { sock->HoldReceive(true); });
    ASSERT_TRUE(peer.WriteAll("second"));
    ASSERT_TRUE(loop.WaitUntil([&] { return received.size() >= 11; }));  // the armed read
    ASSERT_TRUE(peer.WriteAll("third"));
    Settle();
    loop.Run([&] { EXPECT_EQ(received, "firstsecond"); });
    loop.Run([&] { sock->HoldReceive(false); });
    ASSERT_TRUE(loop.WaitUntil([&] { return received.size() >= 16; }));
    loop.Run([&] { EXPECT_EQ(received, "firstsecondthird"); });
}

TEST_F(TcpServantBatchTest, GatheredSendSyncWritesBuffersInOrderAndLeavesThemAlone) {
    PosixPeer peer;
    auto sock = AcceptedPair(peer);
    const std::vector<PacketPtr> bufs{zel::MakePacket("one,", 4), zel::MakePacket("two,", 4),
                                      zel::MakePacket("three", 5)};
    int result = 0;
    loop.Run([&] {
        sock->SetNonBlocking();
        result = sock->SendSyncGather(bufs.data(), bufs.size());
    });
    EXPECT_EQ(result, 13);
    EXPECT_EQ(peer.ReadExactly(13), "one,two,three");
    for (const PacketPtr& buf : bufs) EXPECT_GE(buf->Size(), 4u);
}

}  // namespace
}  // namespace zeltest
