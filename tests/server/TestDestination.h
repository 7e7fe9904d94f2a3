#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/SocketFd.h"

namespace zeltest {

// A destination on 127.0.0.1 (or ::1) for the server to connect to, on its own
// threads. Echo: sends back what it reads. Serve: sends `payload`, then FIN.
// Record: keeps what it reads. Every mode reads until EOF (unless paused),
// then closes.
class TestDestination {
public:
    enum class Mode { kEcho, kServe, kRecord };

    explicit TestDestination(Mode mode, std::string payload = {}, Family family = Family::IPv4);
    ~TestDestination();

    uint16_t Port() const { return port_; }
    // While paused, nothing is read (the server's writes back up).
    void SetReadingPaused(bool paused) { paused_ = paused; }
    size_t Connections();
    // What connection 0 has read so far, and whether it saw its EOF.
    std::string Received();
    bool WaitReceived(size_t count, int timeoutMs = 5000);
    bool WaitEof(int timeoutMs = 5000);

private:
    void AcceptLoop();
    void Serve(int fd, size_t index);
    bool WaitFor(const std::function<bool()>& done, int timeoutMs);

    Mode mode_;
    std::string payload_;
    SocketFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> fds_;
    std::string received_;
    bool eof_ = false;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace zeltest
