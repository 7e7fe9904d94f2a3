/*
 * Sends a fixed string to one loopback client from a thread that the constructor starts and the
 * destructor stops and joins, polling in short steps.
 */
#include "support/ByteSource.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace zeltest {
namespace {

// Longest single wait, and so roughly how long the destructor may block.
constexpr int kPollMs = 20;

}  // namespace

// The listener is bound before the thread starts, so Port() works at once.
ByteSource::ByteSource(std::string bytes) : bytes_(std::move(bytes)), listener_(ListenLoopback(Family::IPv4)) {
    thread_ = std::thread([this] { Serve(); });
}

ByteSource::~ByteSource() {
    stop_ = true;
    thread_.join();
}

bool ByteSource::Ready(int fd, short events) const {
    pollfd probe{fd, events, 0};
    return ::poll(&probe, 1, kPollMs) > 0;
}

void ByteSource::Serve() {
    SocketFd conn;
    while (!stop_ && !conn.Valid()) {
        if (Ready(listener_.Get(), POLLIN)) conn = SocketFd(::accept(listener_.Get(), nullptr, nullptr));
    }
    size_t sent = 0;
    while (!stop_ && sent < bytes_.size()) {
        if (!Ready(conn.Get(), POLLOUT)) continue;
        // A full socket buffer gives EAGAIN instead of blocking past the stop flag.
        const ssize_t n = ::send(conn.Get(), bytes_.data() + sent, bytes_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) sent += static_cast<size_t>(n);
    }
    ::shutdown(conn.Get(), SHUT_WR);
    char discard[4096];
    while (!stop_) {
        if (Ready(conn.Get(), POLLIN) && ::recv(conn.Get(), discard, sizeof discard, MSG_DONTWAIT) <= 0) return;
    }
}

}  // namespace zeltest
