#pragma once

#include <string>

#include "buffer/QMPacketBuffer.h"
#include "transport/TransSignal.h"

namespace zel {

// The handle every event carries: names the socket of the event, forwards its
// queries and Send, and keeps the socket alive while a user holds it. Each
// socket has exactly one, living inside it and sharing its ownership, so an
// event costs no allocation.
class TransConn final {
public:
    explicit TransConn(TransSock& socket);
    TransConn(const TransConn&) = delete;
    TransConn& operator=(const TransConn&) = delete;

    std::string LocalIP();
    unsigned short LocalPort();
    std::string RemoteIP();
    unsigned short RemotePort();
    int TransType();
    void Send(PacketPtr buf);

    TransSockPtr GetSock() const;

private:
    TransSock& sock;
};

// The socket's handle, sharing the socket's ownership.
TransConnPtr MakeConn(const TransSockPtr& sock);

}  // namespace zel
