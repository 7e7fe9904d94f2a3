#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/PeerProcess.h"
#include "support/RequiredPeer.h"

namespace zeltest {

// One of Debian's SOCKS servers on a free 127.0.0.1 port, from a folder of
// its own in the temporary folder; stopped by its pid (SIGTERM, SIGKILL
// after a bound).
//   microsocks  SOCKS5 only; -u/-P make it want RFC 1929 credentials
//               (wrong ones: status 2; none offered: method 0xFF)
//   dante       danted with its own configuration: SOCKS4 and SOCKS5
//               without authentication. Observed with Dante 1.4.2 (Debian
//               12): a SOCKS4a request (a host name) is answered 0x5B, so
//               it serves plain SOCKS4 with an IPv4 address only.
class SocksServer {
public:
    enum class Kind { kMicrosocks, kDante };
    struct Config {
        Kind kind = Kind::kMicrosocks;
        // microsocks only; empty: no authentication.
        std::string user;
        std::string password;
    };

    // Path of the program, empty when it is not installed.
    static std::string Binary(Kind kind);

    // Starts it and waits (bounded) until it serves; throws std::runtime_error otherwise.
    explicit SocksServer(const Config& config);
    ~SocksServer();
    SocksServer(const SocksServer&) = delete;
    SocksServer& operator=(const SocksServer&) = delete;

    std::string Ip() const { return "127.0.0.1"; }
    uint16_t Port() const { return port_; }
    // Its output and log, for failure messages.
    std::string Log() const;

private:
    bool Start(const Config& config);
    bool WaitServing(const Config& config);

    std::string folder_;
    uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
};

}  // namespace zeltest

#define ZEL_REQUIRE_SOCKS_SERVER(kind)                                                                          \
    do {                                                                                                        \
        if (::zeltest::SocksServer::Binary(kind).empty())                                                       \
            ZEL_SKIP_FOR_MISSING_PEER("microsocks or danted is not installed (scripts/test installs the Debian " \
                                      "packages microsocks and dante-server)");                                 \
    } while (0)
