#pragma once

#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "ForwardOptions.h"
#include "HostCallback.h"
#include "RelayLoop.h"
#include "Secrets.h"
#include "StderrLogger.h"
#include "StderrSink.h"
#include "TrafficMeter.h"

namespace zelforward {

// The host program: configures the library, opens the channels the rules
// name, runs the relay loop until a signal (or the --stdio session ends),
// then stops and cleans the library.
class ForwardApp {
public:
    ForwardApp(const ForwardOptions& options, const Secrets& secrets);
    int Run();

private:
    struct ResolvedForward {
        Destination destination;
        sockaddr_storage address;
        unsigned localPort = 0;
    };

    // socks5h or socks4a with a tunnel server given by name.
    bool ProxyResolvesServer() const;
    bool Resolve(std::string& error);
    bool SetUpSignals();
    bool StartLibrary();
    void StopLibrary();
    bool OpenRules();
    bool OpenForward(ResolvedForward& forward, bool announceAlways);
    Route MakeRoute(const sockaddr_storage& destination, ZELProxyChannelType type) const;
    void OnTick();
    void OnSignal();

    const ForwardOptions options_;
    const Secrets secrets_;
    StderrSink sink_;
    StderrLogger logger_;
    TrafficMeter meter_;
    HostCallback callback_;
    TrafficReport report_;
    std::unique_ptr<RelayLoop> loop_;
    int signalFd_ = -1;
    std::string serverIp_;
    std::string proxyHost_;
    std::vector<ResolvedForward> forwards_;
    std::vector<ResolvedForward> listens_;
    std::vector<sockaddr_storage> listenBinds_;
    ResolvedForward stdio_;
    unsigned ticks_ = 0;
};

}  // namespace zelforward
