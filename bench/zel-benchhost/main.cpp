// zel-benchhost: a host that opens library channels on request, for
// scripts/bench. Uses only the public header and libzelclient.so.
//
//   zel-benchhost SERVER_IP SERVER_PORT
//
// Reads commands on standard input, one per line, and answers each with one
// line on standard output:
//   open DEST_IP:DEST_PORT TYPE   ->  "local PORT" | "error"
// End of input stops and cleans the library and ends the program.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "zelclient.h"

namespace {

constexpr int kHostInformation = 1;

// Warnings and errors to stderr; information lines (one or more per session)
// are dropped unformatted, as a quiet production host would.
class StderrLogger : public KXlogger {
public:
    void log(int level, const char* module, const char* format, va_list args) override {
        if (level <= kHostInformation) return;
        char line[2048];
        std::vsnprintf(line, sizeof line, format, args);
        std::fprintf(stderr, "zel-benchhost %s[%d] %s\n", module, level, line);
    }
};

// Counts traffic the way a host showing a rate would.
class CountingCallback : public ZELCQMClientCallback {
public:
    std::string GetLocalBindIP() override { return std::string(); }
    void OnSendBytes(unsigned int bytes) override { sent_ += bytes; }
    void OnRecvBytes(unsigned int bytes) override { received_ += bytes; }
    std::string GetInitExtraData() override { return std::string(); }

private:
    unsigned long long sent_ = 0;
    unsigned long long received_ = 0;
};

bool ParseDestination(const std::string& text, sockaddr_storage& destination) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::memset(&destination, 0, sizeof destination);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&destination);
    v4->sin_family = AF_INET;
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return false;
    v4->sin_port = htons(static_cast<unsigned short>(number));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &v4->sin_addr) == 1;
}

std::string Open(const std::string& destinationText, int type) {
    sockaddr_storage destination{};
    sockaddr_storage local{};
    if (!ParseDestination(destinationText, destination)) return "error";
    if (!ZELClientInitProxyChannel(destination, local, static_cast<ZELProxyChannelType>(type))) return "error";
    return "local " + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: zel-benchhost SERVER_IP SERVER_PORT [MORE_TUNNEL_PARAMS]\n");
        return 2;
    }
    StderrLogger logger;
    CountingCallback callback;
    if (!ZELClientInit(&logger)) return 1;
    ZELClientSetQMClientCallback(&callback);
    ZELClientSetTunnelServerIP(argv[1]);
    // More parameters (deadpeer=S, say) after the port, as a host writes them.
    ZELClientSetTunnelParams(std::string("zelport=") + argv[2] + (argc == 4 ? std::string(";") + argv[3] : ""));
    if (!ZELClientStart()) return 1;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, destination;
        int type = 0;
        words >> command >> destination >> type;
        std::cout << (command == "open" ? Open(destination, type) : std::string("error")) << std::endl;
    }
    ZELClientStop();
    ZELClientClean();
    return 0;
}
