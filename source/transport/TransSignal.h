#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>

#include "buffer/QMPacketBuffer.h"
#include "log/QMException.h"
#include "transport/LazySignal.h"
#include "transport/ReceivedChunks.h"

namespace zel {

class TransSock;
class TransConn;
using TransSockPtr = boost::shared_ptr<TransSock>;
using TransConnPtr = boost::shared_ptr<TransConn>;

// The events of one socket. Slots run on the event-loop thread inside the
// emission; connecting and disconnecting may happen on any thread.
class TransSignal {
public:
    using ErrorSignalType = LazySignal<void(TransSockPtr, const QMException&)>;
    using AcceptSignalType = LazySignal<void(TransSockPtr, TransConnPtr)>;
    using ConnectSignalType = LazySignal<void(TransConnPtr)>;
    using SendSignalType = LazySignal<void(unsigned int, TransConnPtr)>;
    // One event per read, with every chunk the read filled.
    using RecvSignalType = LazySignal<void(const ReceivedChunks&, TransConnPtr)>;
    using ChunkSlot = std::function<void(PacketPtr, TransConnPtr)>;

    // The one receive / error handler of the socket's owner; a previous one
    // that is still connected is disconnected first. ConnectRecvSlot takes
    // the chunks of a read one at a time (ReceivedChunks::ForEach),
    // ConnectReadSlot the whole read.
    void ConnectRecvSlot(const ChunkSlot& slot);
    void ConnectReadSlot(const RecvSignalType::slot_type& slot);
    void DisconnectRecvSlot();
    void ConnectErrorSlot(const ErrorSignalType::slot_type& slot);
    void DisconnectErrorSlot();
    // Stays connected for the socket's lifetime.
    void ConnectConnectSlot(const ConnectSignalType::slot_type& slot);

    void EmitError(const TransSockPtr& sock, const QMException& error) { ErrorSignal(sock, error); }
    void EmitAccept(const TransSockPtr& listener, const TransConnPtr& conn) { AcceptSignal(listener, conn); }
    void EmitConnect(const TransConnPtr& conn) { ConnectSignal(conn); }
    void EmitSend(unsigned int bytes, const TransConnPtr& conn) { SendSignal(bytes, conn); }
    void EmitRecv(const ReceivedChunks& chunks, const TransConnPtr& conn) { RecvSignal(chunks, conn); }

    ErrorSignalType ErrorSignal;
    AcceptSignalType AcceptSignal;
    ConnectSignalType ConnectSignal;
    SendSignalType SendSignal;
    RecvSignalType RecvSignal;
    boost::signals2::connection recvConnection;
    boost::signals2::connection errorConnection;

protected:
    TransSignal() = default;
    ~TransSignal() = default;
};

}  // namespace zel
