/*
 * Blocking socket helpers shared by the tests and the destination, with Fd as the sole owner of a
 * descriptor. ParseEndpoint turns text into an address for Connect or Listen, and WriteAll and
 * ReadExact then move exact byte counts over the result. Failures are thrown as runtime_error, so
 * callers need no return codes.
 */
#include "Socket.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include "Protocol.h"

namespace loadgen {
namespace {

constexpr int kIoTimeoutSeconds = 120;

// Reads errno, so it must directly follow the failed call.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        Reset();
        fd_ = other.Release();
    }
    return *this;
}

Fd::~Fd() { Reset(); }

// Gives up ownership without closing; -1 marks an empty Fd, which Reset and the destructor leave
// alone.
int Fd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Splits at the last colon so that IPv6 works: "[::1]:8080" gives host "[::1]", stripped to "::1",
// and port "8080".
Endpoint ParseEndpoint(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("address without port: " + text);
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    // Numeric only, so no name lookup can take place; a host name is rejected.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), text.c_str() + colon + 1, &hints, &found) != 0 || found == nullptr)
        throw std::runtime_error("not a numeric address and port: " + text);
    Endpoint endpoint;
    std::memcpy(&endpoint.address, found->ai_addr, found->ai_addrlen);
    endpoint.length = found->ai_addrlen;
    endpoint.text = text;
    ::freeaddrinfo(found);
    return endpoint;
}

void SetNoDelay(int fd) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) Fail("TCP_NODELAY");
}

// A blocked send or receive that exceeds the limit fails with an errno other than EINTR, so
// WriteAll and ReadExact throw instead of hanging on a stalled relay.
void SetTimeouts(int fd, int seconds) {
    const timeval limit{seconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        Fail("socket timeouts");
}

Fd Connect(const Endpoint& to) {
    Fd fd(::socket(to.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) Fail("socket");
    // Set before connecting because on Linux the send timeout also bounds connect.
    SetTimeouts(fd.Get(), kIoTimeoutSeconds);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0)
        Fail("connect " + to.text);
    SetNoDelay(fd.Get());
    return fd;
}

Fd Listen(const Endpoint& on, int backlog) {
    Fd fd(::socket(on.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) Fail("socket");
    // Lets a restarted destination bind its port again while old connections are still in
    // TIME_WAIT.
    const int on1 = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on1, sizeof on1);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&on.address), on.length) != 0) Fail("bind " + on.text);
    if (::listen(fd.Get(), backlog) != 0) Fail("listen " + on.text);
    return fd;
}

void WriteAll(int fd, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // May take only part of the data, so the loop advances and repeats. MSG_NOSIGNAL turns a
        // closed peer into an error return rather than a SIGPIPE that would end the process.
        const ssize_t sent = ::send(fd, next, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) Fail("send");
        next += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

void ReadExact(int fd, void* data, std::size_t size) {
    char* next = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, next, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // An orderly close sets no errno, so it gets its own message instead of going through
        // Fail.
        if (got == 0) throw std::runtime_error("connection ended early");
        if (got < 0) Fail("recv");
        next += got;
        size -= static_cast<std::size_t>(got);
    }
}

void AwaitGreeting(int fd) {
    unsigned char greeting = 0;
    ReadExact(fd, &greeting, 1);
    if (greeting != kGreeting) throw std::runtime_error("unexpected first byte from the destination");
}

}  // namespace loadgen
