#pragma once

#include <cstdint>
#include <sys/epoll.h>

#include "support/SocketFd.h"

namespace zeltest {

// One epoll instance, level-triggered; the key of a descriptor comes back
// with each of its events.
class Epoll {
public:
    Epoll();
    Epoll(const Epoll&) = delete;
    Epoll& operator=(const Epoll&) = delete;

    void Add(int fd, uint32_t events, uint64_t key);
    void Modify(int fd, uint32_t events, uint64_t key);
    void Remove(int fd);
    // Ready events within timeoutMs (0 on a timeout or an interrupted wait).
    int Wait(epoll_event* events, int maxEvents, int timeoutMs);

private:
    void Control(int operation, int fd, uint32_t events, uint64_t key);

    SocketFd fd_;
};

}  // namespace zeltest
