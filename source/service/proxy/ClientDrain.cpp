#include "service/proxy/ClientDrain.h"

#include <utility>

#include <boost/asio/socket_base.hpp>

#include "log/Log.h"
#include "log/LogUtil.h"
#include "log/QMException.h"
#include "platform/TimeSeam.h"
#include "transport/TcpServantSock.h"
#include "transport/TransConn.h"
#include "transport/TransError.h"

namespace zel {

ClientDrain::ClientDrain(boost::asio::io_service& io, const boost::shared_ptr<TcpServantSock>& sock,
                         std::list<PacketPtr> pending, const std::string& ip, unsigned short port)
    : sock(sock), pending(std::move(pending)), clientIP(ip), clientPort(port), stallTimer(io) {}

ClientDrain::~ClientDrain() = default;

void ClientDrain::Start(std::function<void()> whenEnded) {
    onEnd = std::move(whenEnded);
    const WeakDrain weak = shared_from_this();
    // What the client still sends has nowhere to go; reading it keeps the
    // final close from turning into a reset.
    sock->ConnectRecvSlot([](PacketPtr, TransConnPtr) {});
    sock->ConnectErrorSlot([weak](TransSockPtr, const QMException& error) {
        if (auto self = weak.lock()) self->OnError(error);
    });
    sendConnection = sock->SendSignal.connect([weak](unsigned int, TransConnPtr) {
        if (auto self = weak.lock()) self->OnSent();
    });
    for (const PacketPtr& block : pending) sock->Send(block);
    pending.clear();
    undelivered = sock->QueuedSends();
    lastProgress = NowMilliseconds();
    ArmStallTimer(kStallLimitMs);
    FinishWhenDelivered();
}

void ClientDrain::Stop() {
    onEnd = nullptr;
    End(undelivered > 0);
}

void ClientDrain::OnSent() {
    if (ended) return;
    if (undelivered > 0) --undelivered;
    lastProgress = NowMilliseconds();
    FinishWhenDelivered();
}

// Everything is with the kernel: the FIN follows the bytes. The socket
// stays open until the client closes its side, since closing with its
// unread bytes would reset the connection and lose what is still in flight.
void ClientDrain::FinishWhenDelivered() {
    if (ended || finSent || undelivered > 0) return;
    finSent = true;
    lastProgress = NowMilliseconds();
    boost::system::error_code error;
    sock->shutdown(boost::asio::socket_base::shutdown_send, error);
    if (error || clientDone) End(false);
}

void ClientDrain::OnError(const QMException& error) {
    if (ended) return;
    // A failed write empties the socket's queue with blocks still counted.
    const bool writeFailed = undelivered > 0 && sock->QueuedSends() == 0;
    if (error.code == kTransErrPeerGone && !writeFailed) {
        // The client closed its sending side; a reset shows on the next write.
        clientDone = true;
        if (finSent) End(false);
        return;
    }
    End(true);
}

void ClientDrain::ArmStallTimer(uint32_t ms) {
    const WeakDrain weak = shared_from_this();
    stallTimer.expires_from_now(TimeSeam::Duration(ms));
    stallTimer.async_wait([weak](const boost::system::error_code& error) {
        if (auto self = weak.lock()) self->OnStallTimer(error);
    });
}

void ClientDrain::OnStallTimer(const boost::system::error_code& error) {
    if (error || ended) return;
    const uint32_t stalled = NowMilliseconds() - lastProgress;
    if (stalled < kStallLimitMs) {
        ArmStallTimer(kStallLimitMs - stalled);
        return;
    }
    if (undelivered > 0) {
        ZEL_WARN("session(%s:%u) client took nothing for %u ms, %u blocks not delivered, connection reset",
                 clientIP.c_str(), clientPort, stalled, static_cast<unsigned>(undelivered));
    }
    End(undelivered > 0);
}

void ClientDrain::End(bool abortive) {
    if (ended) return;
    ended = true;
    stallTimer.cancel();
    sendConnection.disconnect();
    sock->DisconnectRecvSlot();
    sock->DisconnectErrorSlot();
    sock->stopped = 1;
    if (abortive) {
        boost::system::error_code ignored;
        sock->set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
    sock->Close();
    sock.reset();
    if (!onEnd) return;
    const std::function<void()> notify = std::move(onEnd);
    onEnd = nullptr;
    notify();
}

}  // namespace zel
