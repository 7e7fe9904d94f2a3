/*
 * Forwards each call to the socket it was built on, holding a plain reference; the pointer from
 * MakeConn is what keeps that socket alive.
 */
#include "transport/TransConn.h"

#include <utility>

#include "transport/TransSock.h"

namespace zel {

TransConn::TransConn(TransSock& socket) : sock(socket) {}

std::string TransConn::LocalIP() { return sock.LocalIP(); }

unsigned short TransConn::LocalPort() { return sock.LocalPort(); }

std::string TransConn::RemoteIP() { return sock.RemoteIP(); }

unsigned short TransConn::RemotePort() { return sock.RemotePort(); }

int TransConn::TransType() { return sock.TransType(); }

void TransConn::Send(PacketPtr buf) { sock.Send(std::move(buf)); }

// Needs a socket already owned by a shared pointer, whose count the result joins.
TransSockPtr TransConn::GetSock() const { return sock.shared_from_this(); }

// Aliases the socket's own count: the handle is part of the socket.
TransConnPtr MakeConn(const TransSockPtr& sock) { return TransConnPtr(sock, &sock->Conn()); }

}  // namespace zel
