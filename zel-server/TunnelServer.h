#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "MetricsEndpoint.h"
#include "ServerContext.h"

namespace zel {
namespace server {

// The listeners, the signals and the event loops, one per thread. Run blocks
// until SIGINT or SIGTERM and returns the exit code; SIGHUP calls reload.
class TunnelServer {
public:
    TunnelServer(const ServerOptions& options, ServerLog& log, const PolicyStore& policy,
                 std::function<void()> reload);
    ~TunnelServer();
    int Run();

private:
    struct Listener {
        explicit Listener(boost::asio::io_context& loop) : acceptor(loop), pause(loop) {}
        boost::asio::ip::tcp::acceptor acceptor;
        boost::asio::steady_timer pause;
    };

    bool Listen();
    bool ServeMetrics();
    void Accept(Listener& listener);
    void OnAccept(Listener& listener, const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    void WaitForSignal();
    void ArmStats();
    void Stop();

    LoopPool loops_;
    ServerStats stats_;
    SessionStore sessions_;
    ConnectionLimits limits_;
    LiveSet live_;
    ServerContext context_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::function<void()> reload_;
    std::unique_ptr<MetricsEndpoint> metrics_;
    boost::asio::signal_set signals_;
    boost::asio::steady_timer statsTimer_;
    bool stopping_ = false;
};

}  // namespace server
}  // namespace zel
