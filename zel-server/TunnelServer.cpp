/*
 * Runs the server from opening its listeners to the final stats line. Run() sets up listeners,
 * metrics, signals and the stats timer, then blocks in the loops; an accepted connection becomes
 * an InitHandshake that continues on its own executor while the listener goes back to accepting.
 * Waits are single-shot, so a handler that wants more events arms the next wait itself. A shutdown
 * signal leads to Stop(), which cancels the waits and stops the loops, and Run() then returns 0.
 */
#include "TunnelServer.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <csignal>

#include "InitHandshake.h"
#include "transport/DeadPeerDetection.h"

namespace zel {
namespace server {
namespace {

using boost::asio::ip::tcp;

// After an accept failure (out of descriptors, say) before the next try.
constexpr std::chrono::milliseconds kAcceptPause(100);

// An IPv6 address contains colons itself, so brackets mark where it ends and the port begins.
std::string EndpointText(const tcp::endpoint& endpoint) {
    const std::string ip = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(endpoint.port());
}

}  // namespace

// loops_ must be declared ahead of signals_ and statsTimer_: both are built on its first loop, and
// members are initialised in declaration order, not in the order written here.
TunnelServer::TunnelServer(const ServerOptions& options, ServerLog& log, const PolicyStore& policy,
                           std::function<void()> reload)
    : loops_(options.threads),
      limits_(options.maxPerSource, options.maxInitPending, options.maxSessions),
      context_{loops_, options, log, policy, sessions_, live_, stats_, limits_},
      reload_(std::move(reload)),
      signals_(loops_.First(), SIGINT, SIGTERM, SIGUSR1),
      statsTimer_(loops_.First()) {
    // Three signals fit the constructor.
    signals_.add(SIGHUP);
}

// Connection objects go before the loop they were made on.
TunnelServer::~TunnelServer() { live_.Clear(); }

int TunnelServer::Run() {
    // Either failure has already been logged where it happened, so returning 1 is enough.
    if (!Listen() || !ServeMetrics()) return 1;
    const ServerOptions& options = context_.options;
    if (options.allow.empty()) {
        context_.log.Write(LogLevel::kWarn, "no --allow rule: every destination will be refused");
    }
    context_.log.Write(LogLevel::kInfo,
                       "bounds: %zu sessions, %zu connections per source address, %zu in the init exchange, %zu "
                       "bytes held per session",
                       options.maxSessions, options.maxPerSource, options.maxInitPending, options.maxSessionBytes);
    context_.log.Write(LogLevel::kInfo,
                       "ready: %zu allow rule(s), token %s, resume window %.1f s, history %zu bytes, %u thread(s)%s",
                       options.allow.size(), context_.policy.Current()->RequiresToken() ? "required" : "not required",
                       static_cast<double>(options.resumeWindow.count()) / 1000, options.historyBytes,
                       options.threads, options.faultDropAfter ? ", FAULT INJECTION on" : "");
    if (!options.instance.empty()) {
        context_.log.Write(LogLevel::kInfo, "instance %s: session ids start with \"%s%c\"", options.instance.c_str(),
                           options.instance.c_str(), kInstanceSeparator);
    }
    WaitForSignal();
    ArmStats();
    loops_.Run();
    live_.Clear();
    context_.log.Write(LogLevel::kInfo, "%s", stats_.Line().c_str());
    context_.log.Write(LogLevel::kInfo, "stopped");
    return 0;
}

bool TunnelServer::Listen() {
    for (const tcp::endpoint& endpoint : context_.options.listen) {
        auto listener = std::make_unique<Listener>(loops_.First());
        tcp::acceptor& acceptor = listener->acceptor;
        boost::system::error_code error;
        // Each step runs only while error is clear, so the first failure skips the rest and is the
        // one logged. The options come before bind because they decide whether and how the address
        // can be bound.
        acceptor.open(endpoint.protocol(), error);
        if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        // Without this, an IPv6 wildcard listener may take IPv4 too, and a separate IPv4 listener
        // on the same port could fail to bind.
        if (!error && endpoint.address().is_v6()) acceptor.set_option(boost::asio::ip::v6_only(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(tcp::acceptor::max_listen_connections, error);
        if (error) {
            context_.log.Write(LogLevel::kError, "cannot listen on %s: %s", EndpointText(endpoint).c_str(),
                               error.message().c_str());
            return false;
        }
        // Asked from the socket, so a configured port 0 shows up as the port the system chose.
        context_.log.Write(LogLevel::kInfo, "listening on %s", EndpointText(acceptor.local_endpoint(error)).c_str());
        // Accept() keeps a reference to the Listener. Moving the unique_ptr afterwards, or growing
        // listeners_, leaves the object itself in place.
        Accept(*listener);
        listeners_.push_back(std::move(listener));
    }
    return true;
}

// The scrapes share the signals' loop: they only read atomics.
bool TunnelServer::ServeMetrics() {
    const ServerOptions& options = context_.options;
    // Metrics are optional: none configured counts as success, and metrics_ stays null, which
    // Stop() checks.
    if (!options.metrics) return true;
    metrics_ = std::make_unique<MetricsEndpoint>(loops_.First().get_executor(), options.initTimeout,
                                                 [this] { return stats_.Metrics(); });
    std::string error;
    if (!metrics_->Start(*options.metrics, error)) {
        context_.log.Write(LogLevel::kError, "cannot serve metrics on %s: %s", EndpointText(*options.metrics).c_str(),
                           error.c_str());
        return false;
    }
    context_.log.Write(LogLevel::kInfo, "metrics at http://%s/metrics",
                       EndpointText(metrics_->LocalEndpoint()).c_str());
    return true;
}

void TunnelServer::Accept(Listener& listener) {
    // The new socket is bound to the executor passed here, so its later work may run on another
    // loop than this listener's.
    listener.acceptor.async_accept(context_.NewExecutor(),
                                   [this, &listener](const boost::system::error_code& error, tcp::socket socket) {
                                       OnAccept(listener, error, std::move(socket));
                                   });
}

void TunnelServer::OnAccept(Listener& listener, const boost::system::error_code& error, tcp::socket socket) {
    if (stopping_ || error == boost::asio::error::operation_aborted) return;
    if (error) {
        context_.log.Write(LogLevel::kWarn, "accept failed: %s", error.message().c_str());
        // No accept is pending on this listener during the pause. Trying again at once would
        // repeat the failure in a tight loop while its cause lasts.
        listener.pause.expires_after(kAcceptPause);
        listener.pause.async_wait([this, &listener](const boost::system::error_code& waitError) {
            if (!waitError && !stopping_) Accept(listener);
        });
        return;
    }
    // Counted before Admit(), so accepted includes connections that are then refused.
    Bump(context_.stats.accepted);
    boost::system::error_code optionError;
    DeadPeerDetection(context_.options.deadPeerSeconds).Apply(socket, optionError);
    // Not fatal: the connection goes on without the option.
    if (optionError) {
        context_.log.Write(LogLevel::kWarn, "dead-peer detection not set: %s", optionError.message().c_str());
    }
    auto handshake = std::make_shared<InitHandshake>(context_, std::move(socket));
    // live_ has to hold the handshake, since the start below captures only a weak pointer.
    live_.Add(handshake);
    // The bounds' places go in the order connections arrive: taken on the
    // loops, they would go in whatever order the loops reach them.
    if (!handshake->Admit()) {
        Accept(listener);
        return;
    }
    boost::asio::dispatch(handshake->Executor(), [weak = std::weak_ptr<InitHandshake>(handshake)] {
        if (auto self = weak.lock()) self->Start();
    });
    Accept(listener);
}

void TunnelServer::WaitForSignal() {
    signals_.async_wait([this](const boost::system::error_code& error, int signal) {
        if (error) return;
        if (signal == SIGUSR1) {
            context_.log.Write(LogLevel::kInfo, "%s", stats_.Line().c_str());
            WaitForSignal();
            return;
        }
        if (signal == SIGHUP) {
            // Runs on the signals' loop; the next signal is awaited only after it returns.
            reload_();
            WaitForSignal();
            return;
        }
        context_.log.Write(LogLevel::kInfo, "signal %d: shutting down", signal);
        Stop();
    });
}

void TunnelServer::ArmStats() {
    // An interval of 0 turns the periodic line off.
    if (context_.options.statsInterval.count() == 0) return;
    statsTimer_.expires_after(context_.options.statsInterval);
    statsTimer_.async_wait([this](const boost::system::error_code& error) {
        if (error || stopping_) return;
        context_.log.Write(LogLevel::kInfo, "%s", stats_.Line().c_str());
        ArmStats();
    });
}

void TunnelServer::Stop() {
    // Set first: an accept or timer handler already queued with success is not undone by the close
    // and cancel calls below, and this flag makes it return without arming new work.
    stopping_ = true;
    boost::system::error_code ignored;
    for (auto& listener : listeners_) {
        listener->acceptor.close(ignored);
        listener->pause.cancel();
    }
    if (metrics_) metrics_->Stop();
    statsTimer_.cancel();
    signals_.cancel();
    loops_.Stop();
}

}  // namespace server
}  // namespace zel
