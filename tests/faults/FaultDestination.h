#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/SocketFd.h"

namespace zeltest {

// The destination behind zel-server, on 127.0.0.2 (127.0.0.1 is this host
// to the library and is refused as a destination). Each connection is an
// Ice server's side: it sends validate-connection, answers every twoway
// request with a reply of the size the request asks for, and sends the
// bulk stream set for it; it keeps everything it sent and received, and
// reads slowly when told to. One thread per connection; every wait bounded.
class FaultDestination {
public:
    struct Setup {
        std::string bulk;       // sent right after validate-connection, without waiting
        uint64_t seed = 1;      // reply parameter bytes
        int readPauseMs = 0;    // > 0: reads kSlowReadBytes, then pauses this long
    };
    struct Record {
        std::string received;
        std::string sent;
        bool ended = false;     // the server closed or reset the connection (not this end)
        bool reset = false;
    };
    static constexpr size_t kSlowReadBytes = 4096;

    FaultDestination();
    ~FaultDestination();
    FaultDestination(const FaultDestination&) = delete;
    FaultDestination& operator=(const FaultDestination&) = delete;

    static constexpr const char* kIp = "127.0.0.2";
    uint16_t Port() const { return port_; }
    // How the connections accepted from now on behave.
    void Prepare(Setup setup);
    size_t Connections();
    // Waits (bounded) until the server has ended connection `index`; then
    // (or once the bound has passed, after closing it from this end) its record.
    Record WaitEnded(size_t index, int timeoutMs);

private:
    struct Connection;
    void AcceptLoop();
    void Serve(Connection& connection, Setup setup);

    SocketFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    Setup setup_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::thread acceptor_;
};

}  // namespace zeltest
