/*
 * Runs the forwarder from parsed options to exit status. Run resolves the names, sets up the
 * signals, starts the library, opens the rules and hands control to the relay loop, which comes
 * back through OnTick and OnSignal. The order counts: the signal mask must stand before the
 * library has threads, and addresses must be known before a route is made. A route's open function
 * asks the library for a channel and yields its local address. Teardown goes the other way, loop
 * before library.
 */
#include "ForwardApp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace zelforward {
namespace {

constexpr int64_t kTickMs = 1000;
// --forward channels are looked at every few ticks: the library retires an
// idle channel and a new one listens on a new port.
constexpr unsigned kForwardCheckTicks = 5;

// Every joined connection holds two sockets and two pipes; the default
// soft limit of 1024 descriptors would cap it at about 170 connections.
void RaiseDescriptorLimit() {
    // Two sockets and two pipes are six descriptors, and 1024 / 6 gives the 170. Raising the soft
    // limit up to the hard one needs no privilege; if it fails, the program goes on with the limit
    // it had.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Standard input and output go non-blocking for the relay and get their
// flags back at exit, since they may be shared with the calling shell.
class NonBlockingStdio {
public:
    NonBlockingStdio() {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
            flags_[fd] = ::fcntl(fd, F_GETFL);
            if (flags_[fd] >= 0) {
                ::fcntl(fd, F_SETFL, flags_[fd] | O_NONBLOCK);
            }
        }
    }
    ~NonBlockingStdio() {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
            if (flags_[fd] >= 0) {
                ::fcntl(fd, F_SETFL, flags_[fd]);
            }
        }
    }

private:
    // Indexed by descriptor number, which works because standard input is 0 and standard output 1.
    // A value of -1 marks a descriptor whose flags could not be read, and both loops skip it.
    int flags_[2] = {-1, -1};
};

// Takes literals only, IPv4 tried first, and looks nothing up. Narrowing to 16 bits loses nothing
// because ParsePort has held the port to 65535; port 0 passes through and leaves the choice to the
// system.
bool MakeBindAddress(const std::string& host, unsigned port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        return true;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        return true;
    }
    return false;
}

}  // namespace

// Members are built in the order the header declares them, so the sink exists before the logger
// that takes it, and the meter before the callback and the report.
ForwardApp::ForwardApp(const ForwardOptions& options, const Secrets& secrets)
    : options_(options),
      secrets_(secrets),
      sink_(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1),
      logger_(sink_, options.verbose),
      callback_(meter_, options.bindIp, secrets.token),
      // With --stdio the terminal belongs to the program on the other end.
      report_(meter_, logger_, sink_, !options.hasStdio || !sink_.Terminal()),
      loop_(std::make_unique<RelayLoop>([this](int level, const std::string& text) { logger_.Report(level, text); })) {}

bool ForwardApp::ProxyResolvesServer() const {
    return options_.proxy.use && options_.proxy.proxy.proxyResolves && !IsIpLiteral(options_.server.host);
}

// Fills serverIp_, proxyHost_ and the address lists before anything is started, so a bad name ends
// the run as a usage error. address is scratch space for the server and then the proxy; the
// server's text is taken out before it is reused.
bool ForwardApp::Resolve(std::string& error) {
    sockaddr_storage address{};
    if (ProxyResolvesServer()) {
        // socks5h and socks4a: the name goes to the proxy, which may see
        // names this host cannot resolve.
        serverIp_ = options_.server.host;
    } else if (ResolveHostPort(options_.server, address, error)) {
        serverIp_ = AddressText(address);
    } else {
        return false;
    }
    if (options_.proxy.use) {
        const ProxyUrl& chosen = options_.proxy.proxy;
        if (!ResolveHostPort(chosen.endpoint, address, error)) {
            return false;
        }
        // An HTTP proxy keeps the name it was given: Negotiate asks for the
        // service HTTP@<that name>, and the library resolves names itself.
        const bool keepName = chosen.type == ZELNetworkProxyHttp && !IsIpLiteral(chosen.endpoint.host);
        proxyHost_ = keepName ? chosen.endpoint.host : AddressText(address);
    }
    auto resolve = [&error](const Destination& destination, ResolvedForward& out) {
        out.destination = destination;
        return ResolveHostPort(destination.target, out.address, error);
    };
    for (const Destination& destination : options_.forwards) {
        forwards_.emplace_back();
        if (!resolve(destination, forwards_.back())) {
            return false;
        }
    }
    // listens_ and listenBinds_ grow together, and OpenRules pairs them by index.
    for (const ListenRule& rule : options_.listens) {
        listens_.emplace_back();
        listenBinds_.emplace_back();
        if (!resolve(rule.destination, listens_.back())) {
            return false;
        }
        if (!MakeBindAddress(rule.bindHost, rule.localPort, listenBinds_.back())) {
            error = "'" + rule.bindHost + "' is not a local IP address";
            return false;
        }
    }
    return !options_.hasStdio || resolve(options_.stdio, stdio_);
}

bool ForwardApp::SetUpSignals() {
    // Blocked before the library starts its worker thread, which inherits
    // the mask: the signals then reach only the signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        return false;
    }
    // Writing to a connection whose peer has closed then returns EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    signalFd_ = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ < 0) {
        return false;
    }
    loop_->WatchReadable(signalFd_, [this] { OnSignal(); });
    return true;
}

void ForwardApp::OnSignal() {
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so this reads until nothing is pending. Only two signals are
    // in the mask, so anything but SIGINT is SIGTERM.
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        logger_.Notice(std::string("stopping on ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
        loop_->Stop();
    }
}

bool ForwardApp::StartLibrary() {
    for (const std::string& warning : options_.proxy.warnings) {
        logger_.Report(StderrLogger::kWarn, warning);
    }
    logger_.Notice(ProxyChoiceLine(options_.proxy));
    ZELClientSetQMClientCallback(&callback_);
    if (!ZELClientInit(&logger_)) {
        logger_.Report(StderrLogger::kError, "the library did not initialise");
        return false;
    }
    ZELClientSetTunnelServerIP(serverIp_);
    // Settings are joined with semicolons, and those left at the library's default are omitted:
    // server port 8443, --dead-peer 10 and --idle-limit 60 give zelport=8443;deadpeer=10;idle=60.
    std::string tunnelParams = "zelport=" + std::to_string(options_.server.port);
    if (options_.deadPeerSeconds != ForwardOptions::kLibraryDeadPeer) {
        tunnelParams += ";deadpeer=" + std::to_string(options_.deadPeerSeconds);
    }
    const long idleLimit = LibraryIdleLimit(options_);
    if (idleLimit != ForwardOptions::kLibraryDefault) {
        tunnelParams += ";idle=" + std::to_string(idleLimit);
    }
    ZELClientSetTunnelParams(tunnelParams);
    const ProxyUrl& chosen = options_.proxy.proxy;
    if (options_.proxy.use) {
        // Set after ZELClientInit, which resets the proxy type.
        ZELNetworkProxyConfig proxy{chosen.type, proxyHost_, static_cast<unsigned short>(chosen.endpoint.port),
                                    chosen.user, secrets_.proxyPassword};
        ZELClientSetNetworkProxyCfg(&proxy);
    }
    if (!ZELClientStart()) {
        logger_.Report(StderrLogger::kError, "the library did not start");
        return false;
    }
    std::string road = "tunnel server " + serverIp_ + ":" + std::to_string(options_.server.port);
    if (ProxyResolvesServer()) {
        road += " (resolved by the proxy)";
    }
    if (options_.proxy.use) {
        road += std::string(" through ") + ProxyKindName(chosen) + " proxy " + proxyHost_ + ":" +
                std::to_string(chosen.endpoint.port);
        if (!chosen.user.empty()) {
            road += " as " + chosen.user;
        }
    }
    logger_.Notice(road);
    return true;
}

// The library is stopped before its callback and logger are taken away, since both are members of
// this object and must not be reached once it is gone. Run comes here even when StartLibrary
// failed halfway.
void ForwardApp::StopLibrary() {
    ZELClientStop();
    ZELClientClean();
    ZELClientSetQMClientCallback(nullptr);
    ZELClientSetLogger(nullptr);
}

// The open function captures copies and not this, so it stays valid when the loop keeps the route
// and the destination it was made from changes or goes away.
Route ForwardApp::MakeRoute(const sockaddr_storage& destination, ZELProxyChannelType type) const {
    Route route;
    route.label = EndpointText(destination) + " (" + ChannelTypeName(type) + ")";
    const bool verbose = options_.verbose;
    route.open = [destination, type, verbose](sockaddr_storage& local, std::string& error) {
        if (ZELClientInitProxyChannel(destination, local, type)) {
            return true;
        }
        error = verbose ? "the library opened no channel (its line above says why)"
                        : "the library opened no channel (-v shows its reason)";
        return false;
    };
    return route;
}

// Serves the first opening and each later check. At start announceAlways prints the address
// whatever it is; from OnTick only a changed port is worth a line, such as 40001 becoming 40007. A
// failed check is logged and keeps the old port, and the next check tries again.
bool ForwardApp::OpenForward(ResolvedForward& forward, bool announceAlways) {
    sockaddr_storage local{};
    std::string error;
    const Route route = MakeRoute(forward.address, forward.destination.type);
    if (!route.open(local, error)) {
        logger_.Report(StderrLogger::kError, "forward " + route.label + ": " + error);
        return false;
    }
    const unsigned port = AddressPort(local);
    if (announceAlways || port != forward.localPort) {
        logger_.Notice("forward " + route.label + (announceAlways ? " at " : " now at ") + EndpointText(local));
    }
    forward.localPort = port;
    return true;
}

bool ForwardApp::OpenRules() {
    for (ResolvedForward& forward : forwards_) {
        if (!OpenForward(forward, true)) {
            return false;
        }
    }
    for (size_t i = 0; i < listens_.size(); ++i) {
        ResolvedForward& listen = listens_[i];
        Route route = MakeRoute(listen.address, listen.destination.type);
        // Opening a channel here makes a refusal end start-up instead of showing at the first
        // connection; the address in probe is not used afterwards.
        sockaddr_storage probe{};
        std::string error;
        if (!route.open(probe, error)) {
            logger_.Report(StderrLogger::kError, "listen for " + route.label + ": " + error);
            return false;
        }
        // Copied before the route is moved into the loop, as the log line below still needs the
        // label.
        const std::string label = route.label;
        const unsigned port = loop_->AddListener(listenBinds_[i], std::move(route), error);
        if (port == 0) {
            logger_.Report(StderrLogger::kError, error);
            return false;
        }
        // A rule with port 0 would otherwise be logged with that 0 and not the port in use.
        // sin_port and sin6_port lie at the same offset, so one cast serves both families.
        sockaddr_storage bound = listenBinds_[i];
        reinterpret_cast<sockaddr_in&>(bound).sin_port = htons(static_cast<uint16_t>(port));
        logger_.Notice("listening on " + EndpointText(bound) + " for " + label);
    }
    if (options_.hasStdio) {
        loop_->AddStdio(STDIN_FILENO, STDOUT_FILENO, MakeRoute(stdio_.address, stdio_.destination.type));
    }
    return true;
}

void ForwardApp::OnTick() {
    report_.Tick(WallClockMs());
    // Five ticks of 1000 ms make one check every 5 seconds. A failure is only logged here, while
    // in OpenRules it ends the run.
    if (++ticks_ % kForwardCheckTicks == 0) {
        for (ResolvedForward& forward : forwards_) {
            OpenForward(forward, false);
        }
    }
}

int ForwardApp::Run() {
    std::string error;
    if (!Resolve(error)) {
        logger_.Report(StderrLogger::kError, error);
        return kExitUsage;
    }
    if (!loop_->Ready(error) || !SetUpSignals()) {
        logger_.Report(StderrLogger::kError, error.empty() ? "cannot set up signal handling" : error);
        return kExitFailure;
    }
    RaiseDescriptorLimit();
    std::unique_ptr<NonBlockingStdio> stdio;
    if (options_.hasStdio) {
        stdio = std::make_unique<NonBlockingStdio>();
    }
    int status = kExitFailure;
    // If either step fails, the loop does not run and status keeps kExitFailure, but the teardown
    // below still takes place.
    if (StartLibrary() && OpenRules()) {
        loop_->SetTicker(kTickMs, [this] { OnTick(); });
        status = loop_->Run() == 0 ? kExitOk : kExitFailure;
    }
    // Local connections go first, then the library's sessions with it.
    loop_.reset();
    sink_.EndLive();
    StopLibrary();
    // Closed only after the loop that watched it is gone.
    if (signalFd_ >= 0) {
        ::close(signalFd_);
    }
    return status;
}

}  // namespace zelforward
