#pragma once

#include <cstddef>
#include <string>

#include <sys/socket.h>

namespace loadgen {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int Get() const { return fd_; }
    int Release();
    void Reset();

private:
    int fd_ = -1;
};

// A numeric IPv4 or IPv6 address with its port: "127.0.0.2:4000", "[::1]:4000".
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;
};

Endpoint ParseEndpoint(const std::string& text);

// Blocking TCP connection with TCP_NODELAY and a generous I/O timeout, so a
// relay that loses data fails the run instead of hanging it.
Fd Connect(const Endpoint& to);
Fd Listen(const Endpoint& on, int backlog);
void SetNoDelay(int fd);
void SetTimeouts(int fd, int seconds);

// Throw std::runtime_error on error, timeout or an early end of stream.
void WriteAll(int fd, const void* data, std::size_t size);
void ReadExact(int fd, void* data, std::size_t size);

// The greeting the destination sends first; throws when it is not there.
void AwaitGreeting(int fd);

}  // namespace loadgen
