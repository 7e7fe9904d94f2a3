/*
 * Plain blocking TCP sockets for the far side of transport tests. PosixPeer owns one descriptor,
 * with -1 for none, and gives it up when moved from or closed; PosixListener owns a listening one
 * and hands out accepted connections as peers. Failures come back as an empty peer, false or a
 * short string rather than as exceptions. Send and receive timeouts set on construction keep a
 * silent other side from hanging a test.
 */
#include "transport/PosixPeer.h"

#include "support/SocketFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace zeltest {
namespace {

// Applies to each single send or recv, so a transfer that keeps progressing may take longer in
// all.
constexpr int kIoTimeoutSeconds = 5;

unsigned short PortOf(int fd) {
    sockaddr_storage storage;
    socklen_t length = sizeof storage;
    // Port 0 stands for failure here, which includes a descriptor of -1.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

void SetTimeouts(int fd) {
    timeval timeout{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

PosixPeer::PosixPeer(int fd) : fd_(fd) {
    if (fd_ >= 0) SetTimeouts(fd_);
}

PosixPeer::~PosixPeer() { Close(); }

PosixPeer::PosixPeer(PosixPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PosixPeer& PosixPeer::operator=(PosixPeer&& other) noexcept {
    // Moving onto itself would otherwise close the descriptor it is meant to keep.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PosixPeer PosixPeer::Unconnected(const std::string& ip) {
    sockaddr_storage address;
    if (MakeAddress(ip, 0, address) == 0) return PosixPeer();
    return PosixPeer(::socket(address.ss_family, SOCK_STREAM, 0));
}

bool PosixPeer::Connect(const std::string& ip, unsigned short port) {
    sockaddr_storage address;
    const socklen_t length = MakeAddress(ip, port, address);
    return Valid() && length != 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

PosixPeer PosixPeer::ConnectTo(const std::string& ip, unsigned short port, int receiveBuffer) {
    PosixPeer peer = Unconnected(ip);
    if (!peer.Valid()) return peer;
    // Set before connecting, because TCP settles the window scale in the handshake from the buffer
    // size.
    if (receiveBuffer > 0) ::setsockopt(peer.fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!peer.Connect(ip, port)) return PosixPeer();
    return peer;
}

unsigned short PosixPeer::LocalPort() const { return PortOf(fd_); }

bool PosixPeer::WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may accept only part, hence the loop. MSG_NOSIGNAL turns a write to a closed
        // connection into an error instead of a SIGPIPE that would end the program.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string PosixPeer::ReadExactly(size_t n) {
    std::string bytes(n, '\0');
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::recv(fd_, &bytes[done], n - done, 0);
        // End of stream, error and timeout all stop the read alike; the caller sees them as fewer
        // than n bytes.
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

PosixPeer::Readiness PosixPeer::WaitReadable(int timeoutMs) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready == 0) return Readiness::kTimeout;
    if (ready < 0) return Readiness::kError;
    char byte;
    // poll reports both data and end of stream as readable, so a peek tells them apart. The byte
    // stays queued for the next read.
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Readiness::kData;
    return n == 0 ? Readiness::kEof : Readiness::kError;
}

void PosixPeer::Reset() {
    // Lingering on with a time of zero makes close drop unsent data and send a RST in place of the
    // normal FIN.
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
}

void PosixPeer::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the same number again after Close or Reset, when it may
    // already belong to another socket.
    fd_ = -1;
}

PosixListener::PosixListener(const std::string& ip) {
    sockaddr_storage address;
    const socklen_t length = MakeAddress(ip, 0, address);
    if (length == 0) return;
    fd_ = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Bound with port 0, so the kernel's choice can be read only now.
    port_ = PortOf(fd_);
}

PosixListener::~PosixListener() {
    if (fd_ >= 0) ::close(fd_);
}

PosixPeer PosixListener::Accept(int timeoutMs) {
    pollfd entry{fd_, POLLIN, 0};
    // A timeout and a poll error both give an empty peer.
    if (::poll(&entry, 1, timeoutMs) != 1) return PosixPeer();
    return PosixPeer(::accept(fd_, nullptr, nullptr));
}

std::string StreamBytes(size_t from, size_t count) {
    std::string bytes(count, '\0');
    // Bytes are asked for by their place in the whole stream: StreamBytes(4, 2) takes places 4 and
    // 5, not 0 and 1.
    for (size_t i = 0; i < count; ++i) bytes[i] = StreamByte(from + i);
    return bytes;
}

}  // namespace zeltest
