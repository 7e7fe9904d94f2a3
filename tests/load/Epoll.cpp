/*
 * Wraps the epoll system calls: a failed creation, registration or change throws
 * std::runtime_error with the errno text, while removal and waiting report no error.
 */
#include "Epoll.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zeltest {

Epoll::Epoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!fd_.Valid()) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
}

void Epoll::Add(int fd, uint32_t events, uint64_t key) { Control(EPOLL_CTL_ADD, fd, events, key); }

void Epoll::Modify(int fd, uint32_t events, uint64_t key) { Control(EPOLL_CTL_MOD, fd, events, key); }

void Epoll::Remove(int fd) { ::epoll_ctl(fd_.Get(), EPOLL_CTL_DEL, fd, nullptr); }

int Epoll::Wait(epoll_event* events, int maxEvents, int timeoutMs) {
    const int ready = ::epoll_wait(fd_.Get(), events, maxEvents, timeoutMs);
    // Any epoll_wait error becomes 0, so a caller's loop over the results does not run and it can
    // simply wait again.
    return ready < 0 ? 0 : ready;
}

void Epoll::Control(int operation, int fd, uint32_t events, uint64_t key) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    if (::epoll_ctl(fd_.Get(), operation, fd, &event) != 0)
        throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
}

}  // namespace zeltest
