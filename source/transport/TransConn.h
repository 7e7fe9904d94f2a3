#pragma once

#include <string>

#include "buffer/QMPacketBuffer.h"
#include "transport/TransSignal.h"

namespace zel {

// The handle every event carries: names the socket of the event, forwards its
// queries and Send, and keeps the socket alive while a user holds it. A fresh
// one is made for every event.
class TransConn final {
public:
    explicit TransConn(TransSockPtr socket);

    virtual std::string LocalIP();
    virtual unsigned short LocalPort();
    virtual std::string RemoteIP();
    virtual unsigned short RemotePort();
    virtual int TransType();
    virtual void Send(PacketPtr buf);

    TransSockPtr GetSock() const { return sock; }

    TransSockPtr sock;
};

// A fresh handle for one event of the socket.
TransConnPtr MakeConn(const TransSockPtr& sock);

}  // namespace zel
