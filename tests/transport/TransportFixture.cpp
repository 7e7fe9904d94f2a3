/*
 * Supplies the shared setup for the transport tests: recording a socket's events, building a
 * connected pair and tearing down in a fixed order. Sockets are created, used and released on the
 * loop thread, while blocking peer calls stay on the test thread.
 */
#include "transport/TransportFixture.h"

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "log/HostLog.h"

namespace zeltest {

// The slots capture this log, so it must outlive the socket. Attaching twice replaces the receive
// and error slots but adds further send and connect slots, which would double those counts.
void EventLog::Attach(zel::TransSock& sock, bool keepRecvConns) {
    sock.ConnectRecvSlot([this, keepRecvConns](zel::PacketPtr buf, zel::TransConnPtr conn) {
        data.append(reinterpret_cast<const char*>(buf->head), buf->Size());
        chunks.push_back(buf->Size());
        // A kept connection also keeps its socket alive.
        if (keepRecvConns) recvConns.push_back(conn);
    });
    sock.ConnectErrorSlot([this](zel::TransSockPtr, const zel::QMException& error) {
        errors.emplace_back(error.code, error.message);
    });
    sock.SendSignal.connect([this](unsigned int bytes, zel::TransConnPtr) { sent.push_back(bytes); });
    sock.ConnectConnectSlot([this](zel::TransConnPtr) { ++connects; });
}

size_t EventLog::SentBytes() const {
    size_t total = 0;
    for (unsigned int bytes : sent) total += bytes;
    return total;
}

void TransportTest::SetUp() { zel::SetHostLogger(&logger); }

void TransportTest::ReleaseOwned() {
    loop.Run([this] { owned_.clear(); });
}

void TransportTest::TearDown() {
    // Sockets go first because their release needs a running loop; the logger is detached last, so
    // anything logged until then is still recorded.
    ReleaseOwned();
    loop.Stop();
    zel::SetHostLogger(nullptr);
}

boost::shared_ptr<zel::TcpServantSock> TransportTest::AcceptedPair(PosixPeer& peer, int peerReceiveBuffer,
                                                                   const std::string& ip) {
    using boost::asio::ip::tcp;
    auto sock = Own<zel::TcpServantSock>();
    std::unique_ptr<tcp::acceptor> acceptor;
    unsigned short port = 0;
    loop.Run([&] {
        // Port 0 lets the system choose, and this constructor also binds and listens.
        acceptor.reset(new tcp::acceptor(loop.Service(), tcp::endpoint(boost::asio::ip::make_address(ip), 0)));
        port = acceptor->local_endpoint().port();
    });
    peer = PosixPeer::ConnectTo(ip, port, peerReceiveBuffer);
    EXPECT_TRUE(peer.Valid());
    // The connection already waits in the backlog, so this accept returns at once.
    loop.Run([&] {
        acceptor->accept(*sock);
        acceptor.reset();
    });
    return sock;
}

void TransportTest::Settle() {
    // Repeated turns also cover completions that queue a follow-up.
    for (int i = 0; i < 3; ++i) loop.Run([] {});
}

}  // namespace zeltest
