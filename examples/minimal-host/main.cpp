// A minimal host of libzelclient: one resumable channel to a destination
// through a tunnel server. It prints the loopback address to connect to,
// and tears the library down when its standard input ends.
//
//   minimal-host SERVER-IP SERVER-PORT DEST-IP DEST-PORT
#include <zelclient.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

// Diagnostics to stderr; called from the host's threads and the library's
// worker, so it keeps no state.
class StderrLogger final : public KXlogger {
public:
    void log(int level, const char* module, const char* format, va_list args) override {
        char text[2048];
        std::vsnprintf(text, sizeof text, format, args);
        std::fprintf(stderr, "%s level %d: %s\n", module, level, text);
    }
};

// Called on the library's worker thread only: no bind address, no extra
// init data, and a count of the tunnel traffic.
class TrafficCallback final : public ZELCQMClientCallback {
public:
    std::string GetLocalBindIP() override { return std::string(); }
    void OnSendBytes(unsigned int bytes) override { sent += bytes; }
    void OnRecvBytes(unsigned int bytes) override { received += bytes; }
    std::string GetInitExtraData() override { return std::string(); }

    std::atomic<unsigned long long> sent{0};
    std::atomic<unsigned long long> received{0};
};

static bool ParseIPv4(const char* ip, const char* port, sockaddr_storage& out) {
    sockaddr_in* address = reinterpret_cast<sockaddr_in*>(&out);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    return inet_pton(AF_INET, ip, &address->sin_addr) == 1;
}

int main(int argc, char** argv) {
    sockaddr_storage destination{};
    if (argc != 5 || !ParseIPv4(argv[3], argv[4], destination)) {
        std::fprintf(stderr, "usage: minimal-host SERVER-IP SERVER-PORT DEST-IP DEST-PORT\n");
        return 2;
    }
    // Both must outlive the library's use of them: until ZELClientClean.
    static StderrLogger logger;
    static TrafficCallback callback;

    ZELClientSetQMClientCallback(&callback);
    if (!ZELClientInit(&logger)) return 1;
    ZELClientSetTunnelServerIP(argv[1]);
    ZELClientSetTunnelParams(std::string("zelport=") + argv[2]);

    sockaddr_storage local{};
    const bool opened = ZELClientStart() && ZELClientInitProxyChannel(destination, local, ZELProxyChannelResumable);
    if (opened) {
        const sockaddr_in* listener = reinterpret_cast<const sockaddr_in*>(&local);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &listener->sin_addr, ip, sizeof ip);
        std::printf("listening on %s:%u\n", ip, static_cast<unsigned>(ntohs(listener->sin_port)));
        std::fflush(stdout);
        for (std::string line; std::getline(std::cin, line);) {
        }
    }
    ZELClientStop();
    ZELClientClean();
    std::printf("tunnel bytes sent %llu, received %llu\n", callback.sent.load(), callback.received.load());
    return opened ? 0 : 1;
}
