#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "support/SocketFd.h"

namespace zeltest {

// A destination on 127.0.0.1, on its own thread: sends its bytes to the
// first connection, ends with a FIN, then waits for the peer's close (so
// its own close is never a reset). Every wait is bounded by the stop flag.
class ByteSource {
public:
    explicit ByteSource(std::string bytes);
    ~ByteSource();
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    uint16_t Port() const { return LocalPort(listener_.Get()); }

private:
    void Serve();
    bool Ready(int fd, short events) const;

    const std::string bytes_;
    SocketFd listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zeltest
