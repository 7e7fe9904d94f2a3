#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ostream>

#include "support/SocketFd.h"

namespace zeltest {

// What the kernel holds for one TCP socket's dead-peer detection
// (SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT, TCP_USER_TIMEOUT).
struct DeadPeerOptions {
    int keepAlive = -1;
    int idleSeconds = -1;
    int intervalSeconds = -1;
    int probes = -1;
    int userTimeoutMs = -1;
};
bool operator==(const DeadPeerOptions& a, const DeadPeerOptions& b);
std::ostream& operator<<(std::ostream& out, const DeadPeerOptions& options);

DeadPeerOptions ReadDeadPeerOptions(int fd);
// What a fresh TCP socket holds: detection as the system leaves it.
DeadPeerOptions SystemDeadPeerOptions();

// The TCP socket of process pid whose peer is on peerPort (IPv4),
// duplicated into this process with pidfd_getfd. Invalid when there is
// none (errno ENOENT) or the system refuses (errno as it says, e.g. EPERM).
SocketFd SocketOfProcess(pid_t pid, uint16_t peerPort);

}  // namespace zeltest
