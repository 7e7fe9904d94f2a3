#include "transport/TransConn.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "transport/TransSock.h"

namespace zel {

TransConn::TransConn(TransSockPtr socket) : sock(std::move(socket)) {}

std::string TransConn::LocalIP() { return sock->LocalIP(); }

unsigned short TransConn::LocalPort() { return sock->LocalPort(); }

std::string TransConn::RemoteIP() { return sock->RemoteIP(); }

unsigned short TransConn::RemotePort() { return sock->RemotePort(); }

int TransConn::TransType() { return sock->TransType(); }

void TransConn::Send(PacketPtr buf) { sock->Send(std::move(buf)); }

// One allocation for the handle and its count: there is one per event.
TransConnPtr MakeConn(const TransSockPtr& sock) { return boost::make_shared<TransConn>(sock); }

}  // namespace zel
