/*
 * Opens, binds and listens on a TCP acceptor, then keeps accept operations running on its event
 * loop. Open has to succeed before Start, which does nothing while the acceptor is closed. Start
 * arms the accepts; a completed one passes through OnAccepted, which first arranges the next
 * accept, at once or through the retry timer, and only then emits the error or the new connection.
 * The pause flag and the timer are shared by PauseAccept, its timer handler and Close.
 */
#include "transport/TcpServerSock.h"

#include <cerrno>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/make_shared.hpp>

#include "log/Log.h"
#include "platform/TimeSeam.h"
#include "transport/QueryEndpoint.h"
#include "transport/TransConn.h"
#include "transport/TransError.h"

namespace zel {

using boost::asio::ip::tcp;
using boost::system::error_code;

TcpServerSock::TcpServerSock(boost::asio::io_service& service)
    : tcp::acceptor(service), acceptRetryTimer(service) {}

std::string TcpServerSock::LocalIP() {
    const auto endpoint = QueryEndpoint("TcpServerSock::LocalIP", [this](error_code& e) { return local_endpoint(e); });
    return endpoint ? endpoint->address().to_string() : std::string();
}

unsigned short TcpServerSock::LocalPort() {
    const auto endpoint = QueryEndpoint("TcpServerSock::LocalPort", [this](error_code& e) { return local_endpoint(e); });
    return endpoint ? endpoint->port() : 65535;
}

int TcpServerSock::TransType() { return kTransTypeTcp; }

// Asks for the endpoint directly, not through QueryEndpoint, because the result only words a log
// or error text; an unreadable endpoint counts as "v4".
const char* TcpServerSock::Family() {
    error_code error;
    const tcp::endpoint endpoint = local_endpoint(error);
    return error ? "v4" : FamilyText(endpoint.address());
}

int TcpServerSock::Open(const std::string& localIP) {
    if (localIP.empty()) return 0;
    if (is_open()) {
        ZEL_WARN("tcp acceptor duplicate open! localAddr %s:%u-%s:%u", LocalIP().c_str(), LocalPort(),
                 localIP.c_str(), 0u);
        // The first binding stays in force even if localIP differs from it; the new address only
        // reaches the log.
        return 1;
    }
    const tcp::endpoint endpoint(ParseAddress(localIP), 0);
    const char* family = FamilyText(endpoint.address());
    error_code error;
    open(endpoint.protocol(), error);
    if (error) {
        ZEL_WARN("open tcp ip%s acceptor error(%d):%s! localAddr %s:%u", family, error.value(),
                 error.message().c_str(), localIP.c_str(), 0u);
        return 0;
    }
    error_code ignored;
    // Must come before bind to have an effect on it; a failure here does not stop the bind.
    set_option(boost::asio::socket_base::reuse_address(true), ignored);
    bind(endpoint, error);
    if (error) {
        ZEL_WARN("bind tcp ip%s acceptor error(%d):%s! localAddr %s:%u", family, error.value(),
                 error.message().c_str(), localIP.c_str(), 0u);
        // Leaves the acceptor closed, so a later Open tries again instead of taking the duplicate
        // branch and returning 1 for an unbound socket.
        Close();
        return 0;
    }
    return 1;
}

void TcpServerSock::Start(int count) {
    if (!is_open()) return;
    error_code error;
    listen(boost::asio::socket_base::max_listen_connections, error);
    if (error) {
        ZEL_WARN("listen tcp ip%s acceptor error(%d):%s! localAddr %s:%u", Family(), error.value(),
                 error.message().c_str(), LocalIP().c_str(), LocalPort());
        return;
    }
    for (int i = 0; i < count; ++i) ArmAccept();
}

// Each accepted socket lives on the acceptor's own event loop.
void TcpServerSock::ArmAccept() {
    auto& service = static_cast<boost::asio::io_service&>(
        boost::asio::query(get_executor(), boost::asio::execution::context));
    auto accepted = boost::make_shared<TcpServantSock>(service);
    // The reference is taken before the capture below moves the pointer away. It stays valid
    // because the handler owns the socket until the accept completes.
    tcp::socket& into = *accepted;
    async_accept(into, [weak = WeakSelf(), socket = std::move(accepted)](const error_code& error) {
        if (auto self = LiveSocket<TcpServerSock>(error, weak)) OnAccepted(self, socket, error);
    });
}

bool TcpServerSock::IsShortage(const error_code& error) {
    // Error numbers only have meaning within their category, so an equal number from another one
    // is no shortage.
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return true;
        default: return false;
    }
}

void TcpServerSock::PauseAccept() {
    acceptPaused = true;
    acceptRetryTimer.expires_from_now(TimeSeam::Duration(kAcceptRetryMs));
    acceptRetryTimer.async_wait([weak = WeakSelf()](const error_code& waited) {
        const auto self = LiveSocket<TcpServerSock>(waited, weak);
        if (!self) return;
        self->acceptPaused = false;
        self->ArmAccept();
    });
}

void TcpServerSock::OnAccepted(const boost::shared_ptr<TcpServerSock>& self,
                               const boost::shared_ptr<TcpServantSock>& accepted, const error_code& error) {
    // The next accept or the retry is set up before anything is emitted, so a slot that calls
    // Close cancels it too, and a slot told of a shortage already sees AcceptPaused() as true.
    if (error && IsShortage(error)) {
        self->PauseAccept();
    } else {
        self->ArmAccept();
    }
    if (error) {
        self->EmitError(self, AcceptError(self->Family(), error, self->LocalIP(), self->LocalPort()));
        return;
    }
    // From here the TransConn, and whatever the slots keep of it, is the
    // accepted socket's only owner.
    self->EmitAccept(self, MakeConn(accepted));
}

void TcpServerSock::Close() {
    // A closed listener is no longer paused, and its retry goes with it
    // rather than holding the loop until it falls due.
    acceptPaused = false;
    error_code error;
    acceptRetryTimer.cancel(error);
    if (!is_open()) return;
    close(error);
    if (error) ZEL_WARN("close tcp acceptor error(%d):%s!", error.value(), error.message().c_str());
}

}  // namespace zel
