/*
 * Checks how a socket's signals treat their slots and who owns the socket. Receive and error slots
 * are exclusive, so connecting another replaces the earlier one, while connect slots add up.
 * Emitting calls the slots before it returns, which lets the tests check their counters on the
 * next line. The last test shows that a connection object owns its socket.
 */
#include "transport/TransSignal.h"

#include <gtest/gtest.h>

#include "transport/TransConn.h"
#include "transport/TransportFixture.h"

namespace zeltest {
namespace {

using zel::PacketPtr;
using zel::TransConnPtr;

class TransSignalTest : public TransportTest {};

TEST_F(TransSignalTest, SecondRecvSlotReplacesTheFirst) {
    auto sock = Own<zel::TcpServantSock>();
    int first = 0;
    int second = 0;
    loop.Run([&] {
        sock->DisconnectRecvSlot();  // nothing connected yet: no effect
        sock->ConnectRecvSlot([&](PacketPtr, TransConnPtr) { ++first; });
        sock->ConnectRecvSlot([&](PacketPtr, TransConnPtr) { ++second; });
        const PacketPtr chunk = zel::MakePacket("x", 1);
        sock->EmitRecv(zel::ReceivedChunks(&chunk, 1, *sock), zel::MakeConn(sock));
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 1);
        sock->DisconnectRecvSlot();
        // Emitting with no slot connected is allowed and leaves both counters as they were.
        sock->EmitRecv(zel::ReceivedChunks(&chunk, 1, *sock), zel::MakeConn(sock));
        EXPECT_EQ(second, 1);
    });
}

TEST_F(TransSignalTest, SecondErrorSlotReplacesTheFirst) {
    auto sock = Own<zel::TcpServantSock>();
    int first = 0;
    int second = 0;
    loop.Run([&] {
        sock->DisconnectErrorSlot();
        sock->ConnectErrorSlot([&](zel::TransSockPtr, const zel::QMException&) { ++first; });
        // Adding the code checks delivery and count together: one call gives 5, two would give 10.
        sock->ConnectErrorSlot([&](zel::TransSockPtr, const zel::QMException& error) { second += error.code; });
        sock->EmitError(sock, zel::QMException("e", 5));
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 5);
        sock->DisconnectErrorSlot();
        sock->EmitError(sock, zel::QMException("e", 5));
        EXPECT_EQ(second, 5);
    });
}

TEST_F(TransSignalTest, ConnectSlotsAccumulate) {
    auto sock = Own<zel::TcpServantSock>();
    int calls = 0;
    loop.Run([&] {
        sock->ConnectConnectSlot([&](TransConnPtr) { ++calls; });
        // The different steps tell the outcomes apart: 1 or 10 means one slot ran, 11 means both
        // ran once.
        sock->ConnectConnectSlot([&](TransConnPtr) { calls += 10; });
        sock->EmitConnect(zel::MakeConn(sock));
    });
    EXPECT_EQ(calls, 11);
}

TEST_F(TransSignalTest, ConnKeepsItsSocketAlive) {
    boost::weak_ptr<zel::TcpServantSock> weak;
    TransConnPtr conn;
    loop.Run([&] {
        // Created without Own, whose extra reference in the fixture would keep the socket alive
        // and hide what the connection does.
        boost::shared_ptr<zel::TcpServantSock> sock(new zel::TcpServantSock(loop.Service()));
        weak = sock;
        conn = zel::MakeConn(sock);
    });
    EXPECT_FALSE(weak.expired());
    // This drops the last reference, so the socket is destroyed on the loop.
    loop.Run([&] { conn.reset(); });
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zeltest
