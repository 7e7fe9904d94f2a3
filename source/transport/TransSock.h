#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "buffer/QMPacketBuffer.h"
#include "transport/EnableSharedFromThis.h"
#include "transport/TransConn.h"
#include "transport/TransSignal.h"

namespace zel {

// The abstract socket: address queries, sending, options, starting, and the
// events of TransSignal. Always owned by a boost::shared_ptr of its concrete
// class; asynchronous handlers hold only weak references to it.
class TransSock : public EnableSharedFromThis<TransSock>, public TransSignal {
public:
    virtual std::string LocalIP() = 0;
    virtual unsigned short LocalPort() = 0;
    virtual int TransType() = 0;
    virtual int IsConnected();
    virtual std::string RemoteIP();
    virtual unsigned short RemotePort();
    // Releases the buffer; stream sockets send it.
    virtual void Send(PacketPtr buf);
    virtual int SetOptions(int bufferSize);
    virtual void Start(int count);

    // Nonzero: every completion of this socket is dropped without an event.
    // Set by an owner that abandons the socket.
    int32_t stopped = 0;

    // The handle events carry (see MakeConn).
    TransConn& Conn() { return conn; }

protected:
    TransSock() = default;
    ~TransSock() = default;

    // The drop checks every completion opens with, in order: aborted, socket
    // gone, stopped. Null when the completion is to be dropped silently.
    template <typename Sock>
    static boost::shared_ptr<Sock> LiveSocket(const boost::system::error_code& error,
                                              const boost::weak_ptr<TransSock>& weak) {
        if (error == boost::asio::error::operation_aborted) return boost::shared_ptr<Sock>();
        TransSockPtr sock = weak.lock();
        if (!sock || sock->stopped) return boost::shared_ptr<Sock>();
        return boost::static_pointer_cast<Sock>(sock);
    }

private:
    TransConn conn{*this};
};

}  // namespace zel
