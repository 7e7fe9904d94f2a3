/*
 * Connects a TcpClientSock over loopback and compares three results: the return value of Connect,
 * the events kept in an EventLog and the lines kept by the logger. Calls on the socket run on the
 * fixture's loop through loop.Run, while the test thread waits in WaitUntil or in the Accept of a
 * PosixListener that plays the server. A return of 0 goes with a socket that is not open. A return
 * of 1 does not promise a connection: a refusal comes later as an error event, so the tests wait
 * for log.connects or log.errors before they look further.
 */
#include "transport/TcpClientSock.h"

#include <string>

#include <gtest/gtest.h>

#include "support/ClosedPort.h"
#include "support/SocketFd.h"
#include "transport/TransError.h"
#include "transport/TransportFixture.h"

namespace zeltest {
namespace {

using zel::TcpClientSock;

class TcpClientSockTest : public TransportTest {
protected:
    // Attaches the log on the loop before the caller can connect, so that no event of the first
    // attempt is missed.
    boost::shared_ptr<TcpClientSock> Client(EventLog& log) {
        auto client = Own<TcpClientSock>();
        loop.Run([&] { log.Attach(*client); });
        return client;
    }
};

TEST_F(TcpClientSockTest, EmptyRemoteAddressStartsNothing) {
    EventLog& log = NewLog();
    auto client = Client(log);
    loop.Run([&] {
        // The type of the third argument picks the overload: an unsigned short is a local port, a
        // std::string a local address.
        EXPECT_EQ(client->Connect("", 80, static_cast<unsigned short>(0)), 0);
        EXPECT_EQ(client->Connect("", 80, std::string("127.0.0.1")), 0);
        EXPECT_FALSE(client->is_open());
    });
    EXPECT_TRUE(logger.Lines().empty());
}

// One address family per case. The family text completes "tcp ip" in the expected error, so "v4"
// gives "tcp ipv4 socket connect error".
struct ClosedPortCase {
    const char* name;
    const char* ip;
    const char* family;
};

class ConnectRefusedTest : public TcpClientSockTest, public ::testing::WithParamInterface<ClosedPortCase> {};

TEST_P(ConnectRefusedTest, GivesOneMinus10000AndStaysUnconnected) {
    const ClosedPortCase& c = GetParam();
    const ClosedPort closed(c.ip);
    const unsigned short port = closed.Port();
    EventLog& log = NewLog();
    auto client = Client(log);
    // 1 although the port refuses: the result says that the attempt began, and the refusal follows
    // as an event.
    loop.Run([&] { EXPECT_EQ(client->Connect(c.ip, port, static_cast<unsigned short>(0)), 1); });
    ASSERT_TRUE(loop.WaitUntil([&] { return !log.errors.empty(); }));
    // A second attempt on the failed socket only logs.
    logger.Clear();
    loop.Run([&] { EXPECT_EQ(client->Connect(c.ip, port, static_cast<unsigned short>(0)), 1); });
    EXPECT_EQ(logger.CountContaining("tcp socket duplicate open! localAddr "), 1u);
    // Leaves time for a second error event to arrive; without it the count of one below would
    // prove little.
    Settle();
    loop.Run([&] {
        // ASSERT_EQ leaves only this lambda, which is enough to keep errors[0] from being read
        // when the list is empty.
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0].first, zel::kTransErrConnect);
        const std::string& text = log.errors[0].second;
        // rfind with position 0 can match only at the start, so this is a prefix test. The text
        // between this prefix and the remote address at the end is left unchecked.
        EXPECT_EQ(text.rfind(std::string("tcp ip") + c.family + " socket connect error(111):Connection refused! ", 0), 0u)
            << text;
        const std::string remote = std::string(", remoteAddr ") + c.ip + ":" + std::to_string(port);
        EXPECT_EQ(text.substr(text.size() - remote.size()), remote) << text;
        EXPECT_EQ(client->IsConnected(), 0);
        EXPECT_EQ(log.connects, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Families, ConnectRefusedTest,
                         ::testing::Values(ClosedPortCase{"V4", "127.0.0.2", "v4"}, ClosedPortCase{"V6", "::1", "v6"}),
                         [](const ::testing::TestParamInfo<ClosedPortCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TcpClientSockTest, ConnectGivesConnectEventAndNamesThePeer) {
    PosixListener listener("127.0.0.1");
    EventLog& log = NewLog();
    auto client = Client(log);
    zel::TransConnPtr conn;
    loop.Run([&] {
        client->ConnectConnectSlot([&](zel::TransConnPtr c) { conn = c; });
        EXPECT_EQ(client->Connect("127.0.0.1", listener.Port(), static_cast<unsigned short>(0)), 1);
    });
    PosixPeer server = listener.Accept();
    ASSERT_TRUE(server.Valid());
    // The listener can accept before the client's own handler has run, so the connect event needs
    // a wait of its own.
    ASSERT_TRUE(loop.WaitUntil([&] { return log.connects == 1; }));
    loop.Run([&] {
        EXPECT_EQ(client->IsConnected(), 1);
        EXPECT_EQ(client->RemoteIP(), "127.0.0.1");
        EXPECT_EQ(client->RemotePort(), listener.Port());
        EXPECT_EQ(conn->GetSock().get(), static_cast<zel::TransSock*>(client.get()));
        EXPECT_EQ(server.LocalPort(), listener.Port());
        EXPECT_EQ(logger.Texts(), std::vector<std::string>{"open tcp ipv4 connection, localAddr 127.0.0.1:" +
                                                           std::to_string(client->LocalPort()) +
                                                           ", remoteAddr 127.0.0.1:" +
                                                           std::to_string(listener.Port())});
        // Dropped here because a TransConn shares ownership of its socket: kept until the test
        // returns, it would be released on the test thread instead of the loop.
        conn.reset();
    });
    EXPECT_EQ(logger.Lines()[0].level, 1);
}

TEST_F(TcpClientSockTest, DuplicateConnectLogsAndStartsNothing) {
    PosixListener listener("127.0.0.1");
    EventLog& log = NewLog();
    auto client = Client(log);
    loop.Run([&] { client->Connect("127.0.0.1", listener.Port(), static_cast<unsigned short>(0)); });
    // Takes the first connection off the listener's queue; left there, it would satisfy the
    // Accept(100) below, which expects none.
    ASSERT_TRUE(listener.Accept().Valid());
    ASSERT_TRUE(loop.WaitUntil([&] { return log.connects == 1; }));
    // The first connect logged its own "open tcp" line, which would spoil the exact comparison
    // below.
    logger.Clear();
    std::string localAddr;
    loop.Run([&] {
        localAddr = client->LocalIP() + ":" + std::to_string(client->LocalPort());
        EXPECT_EQ(client->Connect("127.0.0.2", listener.Port(), static_cast<unsigned short>(7)), 1);
        EXPECT_EQ(client->Connect("127.0.0.2", listener.Port(), std::string("127.0.0.2")), 1);
    });
    Settle();
    const std::string remote = "remoteAddr 127.0.0.2:" + std::to_string(listener.Port());
    EXPECT_EQ(logger.Texts(),
              (std::vector<std::string>{"tcp socket duplicate open! localAddr " + localAddr + "(7), " + remote,
                                        "tcp socket duplicate open! localAddr " + localAddr + "-127.0.0.2:0, " +
                                            remote}));
    // The expected outcome is a timeout, so the wait is spent in full; hence 100 ms instead of the
    // default 5000.
    EXPECT_FALSE(listener.Accept(100).Valid());
    loop.Run([&] {
        EXPECT_EQ(log.connects, 1);
        EXPECT_TRUE(log.errors.empty());
    });
}

TEST_F(TcpClientSockTest, LoopbackAlwaysBindsTo127001WithSystemPort) {
    PosixListener listener("127.0.0.1");
    EventLog& log = NewLog();
    auto client = Client(log);
    loop.Run([&] { EXPECT_EQ(client->Connect("127.0.0.1", listener.Port(), static_cast<unsigned short>(5000)), 1); });
    ASSERT_TRUE(loop.WaitUntil([&] { return log.connects == 1; }));
    loop.Run([&] {
        EXPECT_EQ(client->LocalIP(), "127.0.0.1");
        EXPECT_NE(client->LocalPort(), 5000);
        EXPECT_NE(client->LocalPort(), 0);
    });
}

TEST_F(TcpClientSockTest, LocalPortIsBoundWhenGiven) {
    PosixListener listener("127.0.0.2");
    const unsigned short localPort = FreeLoopbackPort();
    EventLog& log = NewLog();
    auto client = Client(log);
    loop.Run([&] { EXPECT_EQ(client->Connect("127.0.0.2", listener.Port(), localPort), 1); });
    ASSERT_TRUE(loop.WaitUntil([&] { return log.connects == 1; }));
    loop.Run([&] { EXPECT_EQ(client->LocalPort(), localPort); });
}

TEST_F(TcpClientSockTest, LocalAddressIsBoundWhenGiven) {
    PosixListener listener("127.0.0.2");
    EventLog& log = NewLog();
    auto client = Client(log);
    loop.Run([&] { EXPECT_EQ(client->Connect("127.0.0.2", listener.Port(), std::string("127.0.0.3")), 1); });
    ASSERT_TRUE(loop.WaitUntil([&] { return log.connects == 1; }));
    loop.Run([&] { EXPECT_EQ(client->LocalIP(), "127.0.0.3"); });
}

TEST_F(TcpClientSockTest, BindFailureClosesAndStartsNothing) {
    // A listener on the wildcard address holds its port for all local IPv4 addresses, so the
    // client's bind to that port fails. Nothing has to listen on port 80, since the attempt ends
    // before connecting.
    PosixListener busy("0.0.0.0");
    EventLog& log = NewLog();
    auto client = Client(log);
    const std::string remote = "remoteAddr 127.0.0.2:80";
    loop.Run([&] {
        EXPECT_EQ(client->Connect("127.0.0.2", 80, busy.Port()), 0);
        EXPECT_FALSE(client->is_open());
    });
    EXPECT_EQ(logger.Texts(),
              std::vector<std::string>{"bind tcp ipv4 socket error(98):Address already in use! localPort " +
                                       std::to_string(busy.Port()) + ", " + remote});
    Settle();
    loop.Run([&] { EXPECT_TRUE(log.errors.empty()); });
}

TEST_F(TcpClientSockTest, MismatchedFamiliesStartNothingSilently) {
    EventLog& log = NewLog();
    auto client = Client(log);
    loop.Run([&] {
        // An IPv6 local address cannot serve an IPv4 remote. Unlike the failed bind above, this
        // leaves no log line, so the 0 is all the caller gets.
        EXPECT_EQ(client->Connect("127.0.0.2", 80, std::string("::1")), 0);
        EXPECT_FALSE(client->is_open());
    });
    EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(TcpClientSockTest, HostNameIsConnectedAsAnyAddressAndFails) {
    const ClosedPort closed("127.0.0.1");  // 0.0.0.0 reaches this host's 127.0.0.1
    const unsigned short port = closed.Port();
    EventLog& log = NewLog();
    auto client = Client(log);
    loop.Run([&] { EXPECT_EQ(client->Connect("no-such-host.invalid", port, static_cast<unsigned short>(0)), 1); });
    ASSERT_TRUE(loop.WaitUntil([&] { return !log.errors.empty(); }));
    loop.Run([&] {
        EXPECT_EQ(log.errors[0].first, zel::kTransErrConnect);
        const std::string remote = ", remoteAddr 0.0.0.0:" + std::to_string(port);
        const std::string& text = log.errors[0].second;
        EXPECT_EQ(text.substr(text.size() - remote.size()), remote) << text;
    });
}

}  // namespace
}  // namespace zeltest
