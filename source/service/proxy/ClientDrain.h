#pragma once

// What is left of a session whose server side finished first: the local
// client's socket and the bytes already accepted for it. The client gets
// them all, then a FIN.
//
//   session (server FIN / close msg)     ClientDrain               client
//     | -- socket + waiting blocks -------> |                          |
//     |    (the session is destroyed)       | == queued bytes =======> |
//     |                                     | -- FIN (shutdown send) -> |
//     |                                     | <-------------- EOF ----- |
//     |                                     | close                    |
//
// Bounded: the drain gives up when the client takes nothing for
// kStallLimitMs (undelivered bytes are then cut with a reset, so the
// client cannot take a truncated stream for a whole one), a client error
// ends it at once, and the owner's Stop ends it on the spot. Worker thread
// only.

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "buffer/QMPacketBuffer.h"

namespace zel {

class QMException;
class TcpServantSock;

class ClientDrain : public boost::enable_shared_from_this<ClientDrain> {
public:
    // Longest wait for the client to take the next block (or, once all is
    // written, to close its side) before the drain gives up.
    static constexpr uint32_t kStallLimitMs = 30000;

    // sock: the client socket, still open, possibly with Sends in flight;
    // pending: blocks to send after those, in order. ip and port tag the log.
    ClientDrain(boost::asio::io_service& io, const boost::shared_ptr<TcpServantSock>& sock,
                std::list<PacketPtr> pending, const std::string& ip, unsigned short port);
    ~ClientDrain();
    ClientDrain(const ClientDrain&) = delete;
    ClientDrain& operator=(const ClientDrain&) = delete;

    // Takes the socket's events over and starts writing. onEnd runs once,
    // on the worker thread, when the drain ends by itself (not after Stop).
    void Start(std::function<void()> onEnd);
    // Ends at once; what was not delivered yet is cut with a reset.
    void Stop();

    // Blocks handed to the socket and not reported written yet.
    size_t Undelivered() const { return undelivered; }

private:
    using WeakDrain = boost::weak_ptr<ClientDrain>;

    void OnSent();
    void OnError(const QMException& error);
    void OnStallTimer(const boost::system::error_code& error);
    void ArmStallTimer(uint32_t ms);
    void FinishWhenDelivered();
    void End(bool abortive);

    boost::shared_ptr<TcpServantSock> sock;
    std::list<PacketPtr> pending;
    const std::string clientIP;
    const unsigned short clientPort;
    boost::asio::deadline_timer stallTimer;
    boost::signals2::scoped_connection sendConnection;
    std::function<void()> onEnd;
    // Counted by buffer: a failed write empties the socket's queue without
    // delivering it, so the queue length alone cannot tell success.
    size_t undelivered = 0;
    uint32_t lastProgress = 0;
    bool finSent = false;
    bool clientDone = false;
    bool ended = false;
};

}  // namespace zel
