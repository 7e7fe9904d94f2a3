#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PeerProcess.h"
#include "support/RequiredPeer.h"

namespace zeltest {

// The distribution's tinyproxy, started in the foreground (-d) on a free
// 127.0.0.1 port with Basic authentication, from a configuration written to
// a temporary folder; stopped by its pid (SIGTERM, SIGKILL after a bound).
// Tests install nothing: without the program they skip (ZEL_REQUIRE_TINYPROXY).
//
// Observed replies of tinyproxy 1.11.1 (Debian 12) to CONNECT:
//   no credentials     "HTTP/1.0 407 Proxy Authentication Required" + Proxy-Authenticate, then close
//   wrong credentials  "HTTP/1.0 401 Unauthorized", then close
//   port not allowed   "HTTP/1.1 403 Access violation", then close
//   target refuses     "HTTP/1.1 500 Unable to connect", then close
//   success            "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n"
class Tinyproxy {
public:
    struct Config {
        std::string user = "zeluser";
        std::string password = "zelpass";
        // Ports CONNECT may reach (ConnectPort lines); tinyproxy answers 403 for others.
        std::vector<uint16_t> connectPorts;
    };

    // Path of the program, empty when it is not installed.
    static std::string Binary();
    static bool Available() { return !Binary().empty(); }

    // Starts it and waits (bounded) until it logs that its listener is open;
    // throws std::runtime_error otherwise.
    explicit Tinyproxy(const Config& config);
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    std::string Ip() const { return "127.0.0.1"; }
    uint16_t Port() const { return port_; }
    pid_t Pid() const { return process_ ? process_->Pid() : -1; }
    bool Running();
    // Its log file, for failure messages.
    std::string Log() const;

private:
    bool Start(const Config& config);
    void Stop();

    std::string folder_;
    uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
};

}  // namespace zeltest

#define ZEL_REQUIRE_TINYPROXY()                                                                         \
    do {                                                                                                \
        if (!::zeltest::Tinyproxy::Available())                                                         \
            ZEL_SKIP_FOR_MISSING_PEER("tinyproxy is not installed (scripts/test installs the Debian package)"); \
    } while (0)
