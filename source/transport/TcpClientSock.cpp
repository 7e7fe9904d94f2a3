/*
 * Makes outgoing TCP connections: open a socket of the remote address's family, bind it if asked,
 * then connect asynchronously. The two Connect overloads differ in what they bind, a port or an
 * address, and pass calls to each other for loopback or a missing local address. Both end in
 * StartConnect, whose result arrives later in OnConnected as a connect or an error event. A return
 * of 0 means that no connect is pending, so no event will follow.
 */
#include "transport/TcpClientSock.h"

#include "log/Log.h"
#include "transport/TransConn.h"
#include "transport/TransError.h"

namespace zel {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

}  // namespace

using boost::asio::ip::tcp;
using boost::system::error_code;

TcpClientSock::TcpClientSock(boost::asio::io_service& service) : TcpServantSock(service) {}

TcpClientSock::~TcpClientSock() = default;

int TcpClientSock::IsConnected() { return connected; }

int TcpClientSock::Connect(const std::string& remoteIP, unsigned short remotePort, unsigned short localPort) {
    if (remoteIP.empty()) return 0;
    // The overload taking an address binds loopback itself, so localPort is ignored for this
    // destination.
    if (remoteIP == kLoopback) return Connect(remoteIP, remotePort, std::string());
    if (is_open()) {
        ZEL_WARN("tcp socket duplicate open! localAddr %s:%u(%u), remoteAddr %s:%u", LocalIP().c_str(), LocalPort(),
                 localPort, remoteIP.c_str(), remotePort);
        return 1;
    }
    const tcp::endpoint remote(ParseAddress(remoteIP), remotePort);
    const char* family = FamilyText(remote.address());
    error_code error;
    open(remote.protocol(), error);
    if (error) {
        ZEL_WARN("open tcp ip%s socket error(%d):%s! localPort %u, remoteAddr %s:%u", family, error.value(),
                 error.message().c_str(), localPort, remoteIP.c_str(), remotePort);
        return 0;
    }
    if (localPort != 0) {
        bind(tcp::endpoint(remote.protocol(), localPort), error);
        if (error) {
            ZEL_WARN("bind tcp ip%s socket error(%d):%s! localPort %u, remoteAddr %s:%u", family, error.value(),
                     error.message().c_str(), localPort, remoteIP.c_str(), remotePort);
            // Without this the socket would stay open, and another Connect would take the
            // duplicate branch above and return 1 with nothing started.
            Close();
            return 0;
        }
    }
    return StartConnect(remote, remoteIP, remotePort);
}

int TcpClientSock::Connect(const std::string& remoteIP, unsigned short remotePort, const std::string& localIP) {
    if (remoteIP.empty()) return 0;
    const std::string bindIP = remoteIP == kLoopback ? std::string(kLoopback) : localIP;
    // Loopback never gets here, as bindIP was just filled in for it; otherwise the two overloads
    // would call each other without end.
    if (bindIP.empty()) return Connect(remoteIP, remotePort, static_cast<unsigned short>(0));
    if (is_open()) {
        ZEL_WARN("tcp socket duplicate open! localAddr %s:%u-%s:%u, remoteAddr %s:%u", LocalIP().c_str(),
                 LocalPort(), bindIP.c_str(), 0u, remoteIP.c_str(), remotePort);
        return 1;
    }
    const tcp::endpoint remote(ParseAddress(remoteIP), remotePort);
    const tcp::endpoint local(ParseAddress(bindIP), 0);
    // A socket has one address family, so an IPv6 remote with an IPv4 localIP is turned down
    // before anything is opened.
    if (remote.address().is_v4() != local.address().is_v4()) return 0;
    const char* family = FamilyText(local.address());
    error_code error;
    open(local.protocol(), error);
    if (error) {
        ZEL_WARN("open tcp ip%s socket error(%d):%s! localAddr %s:%u, remoteAddr %s:%u", family, error.value(),
                 error.message().c_str(), bindIP.c_str(), 0u, remoteIP.c_str(), remotePort);
        return 0;
    }
    bind(local, error);
    if (error) {
        ZEL_WARN("bind tcp ip%s socket error(%d):%s! localAddr %s:%u, remoteAddr %s:%u", family, error.value(),
                 error.message().c_str(), bindIP.c_str(), 0u, remoteIP.c_str(), remotePort);
        Close();
        return 0;
    }
    return StartConnect(remote, remoteIP, remotePort);
}

int TcpClientSock::StartConnect(const tcp::endpoint& remote, const std::string& remoteIP, unsigned short remotePort) {
    try {
        // The handler holds only a weak reference, so a pending connect doesn't keep the socket
        // alive. It carries its own copy of remote for the error report.
        async_connect(remote, [weak = WeakSelf(), remote](const error_code& error) {
            if (auto self = LiveSocket<TcpClientSock>(error, weak)) OnConnected(self, error, remote);
        });
    } catch (...) {
        // Must be called inside the catch block: it rethrows the current exception to find its
        // text.
        LogStartFailure("async_connect", remoteIP, remotePort);
        return 0;
    }
    ZEL_INFO("open tcp ip%s connection, localAddr %s:%u, remoteAddr %s:%u", FamilyText(remote.address()),
             LocalIP().c_str(), LocalPort(), remoteIP.c_str(), remotePort);
    return 1;
}

// The receive loop is not started here: the owner configures and starts
// the socket when it gets the event.
void TcpClientSock::OnConnected(const boost::shared_ptr<TcpClientSock>& self, const error_code& error,
                                const tcp::endpoint& remote) {
    if (error) {
        // The remote address comes from the captured endpoint because RemoteIP() gives an empty
        // string while the socket is not connected.
        self->EmitError(self, ConnectError(self->Family(), error, self->LocalIP(), self->LocalPort(),
                                           remote.address().to_string(), remote.port()));
        return;
    }
    // Set before the event, so a handler that calls IsConnected() already sees 1.
    self->connected = 1;
    self->EmitConnect(MakeConn(self));
}

}  // namespace zel
