#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Epoll.h"
#include "support/SocketFd.h"

namespace zeltest {

// The destinations of the load sessions, on 127.0.0.2 (127.0.0.1 would be
// reached directly by the library): one listener per behaviour asked for,
// every connection served by one thread with epoll.
class LoadDestination {
public:
    enum class Behaviour {
        kEcho,   // writes back what it reads; reads no more while a write waits
        kFlood,  // writes the flood stream as fast as it goes, reads nothing
        kSink,   // neither reads nor writes until DrainSinks
    };
    static constexpr const char* kIp = "127.0.0.2";
    // The stream every flood connection writes from its start.
    static constexpr uint64_t kFloodKey = 0xf100d;

    explicit LoadDestination(const std::vector<Behaviour>& listeners);
    ~LoadDestination();
    LoadDestination(const LoadDestination&) = delete;
    LoadDestination& operator=(const LoadDestination&) = delete;

    uint16_t Port(size_t listener) const { return ports_.at(listener); }
    // Sinks read (and drop) from now on, so that their peers' ends reach them.
    void DrainSinks() { drainSinks_ = true; }

    size_t OpenConnections() const { return open_; }
    uint64_t Accepted() const { return accepted_; }
    uint64_t EchoedBytes() const { return echoed_; }
    uint64_t FloodedBytes() const { return flooded_; }

private:
    struct Connection {
        SocketFd fd;
        Behaviour behaviour;
        std::string pending;  // echo bytes the socket did not take yet
        size_t pendingAt = 0;
        bool awaitingWrite = false;  // registered for writability instead of input
        uint64_t flooded = 0;
        bool draining = false;
    };

    void Run();
    void Accept(size_t listener);
    void OnEvent(uint64_t key, uint32_t events);
    // Each returns false when the connection is to be closed.
    bool Echo(Connection& connection, uint64_t key);
    bool FlushEcho(Connection& connection, uint64_t key);
    bool Flood(Connection& connection);
    bool Discard(Connection& connection);
    void StartDrains();
    void Close(uint64_t key);

    std::vector<SocketFd> listeners_;
    std::vector<Behaviour> behaviours_;
    std::vector<uint16_t> ports_;
    Epoll epoll_;
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    uint64_t nextKey_;
    std::atomic<bool> stop_{false}, drainSinks_{false};
    bool drainsStarted_ = false;
    std::atomic<size_t> open_{0};
    std::atomic<uint64_t> accepted_{0}, echoed_{0}, flooded_{0};
    std::thread thread_;
};

}  // namespace zeltest
