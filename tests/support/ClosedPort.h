#pragma once

#include <cstdint>
#include <string>

#include "support/SocketFd.h"

namespace zeltest {

// A port on ip (IPv4 or IPv6 text) that refuses connections for as long as
// this object lives. A port that was merely free a moment ago can be taken by a test
// running in parallel, whose listener would then answer; this one stays bound
// (without SO_REUSEADDR, never listening), so nobody else can take it.
class ClosedPort {
public:
    explicit ClosedPort(const std::string& ip = "127.0.0.1");

    uint16_t Port() const { return port_; }

private:
    SocketFd socket_;
    uint16_t port_ = 0;
};

}  // namespace zeltest
