#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <sys/socket.h>

namespace zeltest {

// Owns one POSIX descriptor; closes it on destruction. The fake peers use
// plain sockets so that nothing of the library's transport is shared with
// the code under test.
class SocketFd {
public:
    SocketFd() = default;
    explicit SocketFd(int fd) : fd_(fd) {}
    SocketFd(SocketFd&& other) noexcept : fd_(other.Release()) {}
    SocketFd& operator=(SocketFd&& other) noexcept;
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    ~SocketFd() { Close(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    void Close();
    // Closes with SO_LINGER 0, so the peer sees a reset instead of an EOF.
    void Reset();

private:
    int fd_ = -1;
};

enum class Family { IPv4, IPv6 };

// "127.0.0.1" or "::1".
std::string LoopbackText(Family family);

// A non-blocking listener on the loopback address with a system-chosen port.
// receiveBuffer > 0 sets SO_RCVBUF before listen (accepted sockets inherit it).
// Throws std::runtime_error on failure.
SocketFd ListenLoopback(Family family, int receiveBuffer = 0);
// The same on a given address (another loopback address, say "127.0.0.2").
SocketFd ListenOn(const std::string& ip, int receiveBuffer = 0);

// Port a bound socket has locally.
uint16_t LocalPort(int fd);
// Address of a connected socket's peer as text; empty when it has none.
std::string PeerIp(int fd);

// Fills storage with ip:port (IPv4 or IPv6 text); the address length, 0 when
// ip is no address text.
socklen_t MakeAddress(const std::string& ip, uint16_t port, sockaddr_storage& storage);

// A port on 127.0.0.1 that was free a moment ago (for programs that take a
// port in their configuration; there is a small race by nature).
uint16_t FreeLoopbackPort();

// Whether this process has a TCP socket listening on port (any address),
// read from /proc: unlike a connect, no other process's listener that took
// the port over can make it look open.
bool ListensInThisProcess(uint16_t port);

// A TCP socket of this process in the listening state, as /proc shows it.
struct ListeningSocket {
    Family family;
    std::string ip;  // the bound address as text ("0.0.0.0", "::", ...)
    uint16_t port;
};
std::vector<ListeningSocket> ListenersOfThisProcess();

void SetNonBlocking(int fd);
// TCP_NODELAY: small writes of the fakes go out at once instead of after a delayed ACK.
void SetNoDelay(int fd);

// Starts a non-blocking connect to ip:port (IPv4 or IPv6 text), from
// sourceIp when one is given (any port). Returns an invalid SocketFd when an
// address does not parse or the socket fails.
SocketFd StartConnect(const std::string& ip, uint16_t port, const std::string& sourceIp = "");

// SO_ERROR of a socket whose non-blocking connect finished (0 on success).
int PendingSocketError(int fd);

// Milliseconds on the monotonic clock.
int64_t MonotonicMs();

}  // namespace zeltest
