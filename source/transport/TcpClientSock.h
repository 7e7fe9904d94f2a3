#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/TcpServantSock.h"

namespace zel {

// The outgoing TCP connection: opens itself, optionally binds, and connects
// asynchronously; the outcome is ConnectSignal or ErrorSignal
// (kTransErrConnect). A connect to "127.0.0.1" always binds to 127.0.0.1
// with a system-chosen port. Never reused after a failure.
class TcpClientSock : public TcpServantSock {
public:
    explicit TcpClientSock(boost::asio::io_service& service);
    virtual ~TcpClientSock();

    int IsConnected() override;

    // 1 when a connect was started (or the socket was already open: logged,
    // nothing started), 0 when nothing was started. localPort 0: any port.
    int Connect(const std::string& remoteIP, unsigned short remotePort, unsigned short localPort);
    // localIP "": no bind; otherwise bound to localIP with a system-chosen port.
    int Connect(const std::string& remoteIP, unsigned short remotePort, const std::string& localIP);

    // 1 once a connect has succeeded; never reset.
    int32_t connected = 0;

private:
    int StartConnect(const boost::asio::ip::tcp::endpoint& remote, const std::string& remoteIP,
                     unsigned short remotePort);
    static void OnConnected(const boost::shared_ptr<TcpClientSock>& self, const boost::system::error_code& error,
                            const boost::asio::ip::tcp::endpoint& remote);
};

}  // namespace zel
