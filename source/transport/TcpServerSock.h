#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/TcpServantSock.h"
#include "transport/TransSock.h"

namespace zel {

// The listening TCP socket. Every accepted connection arrives as AcceptSignal
// with a TransConn naming a new TcpServantSock, neither configured nor
// started; a slot that keeps neither the TransConn nor its socket lets the
// connection close as soon as the emission returns. The accept loop re-arms
// before it reports, so an accept error (kTransErrAccept) never stops it.
// After a shortage of descriptors or memory, which an immediate retry would
// only meet again, it re-arms kAcceptRetryMs later instead; AcceptPaused()
// tells the error's receiver that accepting will resume by itself.
class TcpServerSock final : public TransSock, public boost::asio::ip::tcp::acceptor {
public:
    explicit TcpServerSock(boost::asio::io_service& service);

    // Acceptor endpoint texts; "" / 65535 (logged) when unreadable.
    std::string LocalIP() override;
    unsigned short LocalPort() override;
    int TransType() override;
    // Listens and keeps count accepts outstanding; nothing on a closed acceptor.
    void Start(int count) override;

    // Opens and binds to localIP with a system-chosen port (SO_REUSEADDR):
    // 1 when bound or already open (logged), 0 on failure.
    int Open(const std::string& localIP);
    void Close();

    // Between an accept that met a shortage and the retry.
    bool AcceptPaused() const { return acceptPaused; }

    static constexpr uint32_t kAcceptRetryMs = 500;
    // Too many open files (process or system), no buffer space, no memory.
    static bool IsShortage(const boost::system::error_code& error);

private:
    const char* Family();
    void ArmAccept();
    void PauseAccept();
    static void OnAccepted(const boost::shared_ptr<TcpServerSock>& self,
                           const boost::shared_ptr<TcpServantSock>& accepted, const boost::system::error_code& error);

    boost::asio::deadline_timer acceptRetryTimer;
    bool acceptPaused = false;
};

}  // namespace zel
