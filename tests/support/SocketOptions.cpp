/*
 * Reads TCP dead-peer settings from a socket, including one that belongs to another process. For
 * that case SocketOfProcess first duplicates the other process's descriptor into this one, and the
 * duplicate can then be passed to ReadDeadPeerOptions.
 */
#include "support/SocketOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zeltest {
namespace {

// Exclusive bound of the search: descriptors 0 to 4095 are tried.
constexpr int kHighestFd = 4096;

int IntOption(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof(value);
    // A failed read gives -1, the same value as an unset field of DeadPeerOptions.
    return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

}  // namespace

bool operator==(const DeadPeerOptions& a, const DeadPeerOptions& b) {
    return a.keepAlive == b.keepAlive && a.idleSeconds == b.idleSeconds && a.intervalSeconds == b.intervalSeconds &&
           a.probes == b.probes && a.userTimeoutMs == b.userTimeoutMs;
}

std::ostream& operator<<(std::ostream& out, const DeadPeerOptions& o) {
    return out << "{keepalive " << o.keepAlive << ", idle " << o.idleSeconds << " s, interval " << o.intervalSeconds
               << " s, probes " << o.probes << ", user timeout " << o.userTimeoutMs << " ms}";
}

DeadPeerOptions ReadDeadPeerOptions(int fd) {
    // The values are matched by position, so their order must follow the fields of
    // DeadPeerOptions.
    return {IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
            IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT),
            IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)};
}

DeadPeerOptions SystemDeadPeerOptions() {
    const SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return ReadDeadPeerOptions(fd.Get());
}

SocketFd SocketOfProcess(pid_t pid, uint16_t peerPort) {
    const SocketFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.Valid()) return SocketFd();
    for (int target = 0; target < kHighestFd; ++target) {
        SocketFd fd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.Get(), target, 0)));
        if (!fd.Valid()) {
            // EBADF means only that the process has no such descriptor open; numbers can have
            // gaps, so the search goes on.
            if (errno == EBADF) continue;
            return SocketFd();
        }
        sockaddr_in peer{};
        socklen_t size = sizeof(peer);
        // A longer IPv6 address is cut to fit, but its family still shows and rules it out. The
        // type check excludes UDP sockets. A duplicate that does not match is closed at the end of
        // its round, which leaves the other process's descriptor open.
        if (::getpeername(fd.Get(), reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == peerPort && IntOption(fd.Get(), SOL_SOCKET, SO_TYPE) == SOCK_STREAM) {
            return fd;
        }
    }
    // Set explicitly, because the calls in the loop leave unrelated errors behind.
    errno = ENOENT;
    return SocketFd();
}

}  // namespace zeltest
