/*
 * A pipe whose unread bytes make a poll loop wake; both ends are non-blocking, so Drain stops when
 * it is empty.
 */
#include "support/WakePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace zeltest {

WakePipe::WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_ = SocketFd(fds[0]);
    write_ = SocketFd(fds[1]);
}

void WakePipe::Wake() const {
    const char byte = 1;
    // A failed write on a full pipe loses no wake-up, because the unread bytes already keep the
    // read end readable.
    [[maybe_unused]] ssize_t n = ::write(write_.Get(), &byte, 1);
}

void WakePipe::Drain() const {
    char drain[64];
    while (::read(read_.Get(), drain, sizeof drain) > 0) {
    }
}

}  // namespace zeltest
