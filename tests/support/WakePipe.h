#pragma once

#include "support/SocketFd.h"

namespace zeltest {

// Wakes a fake peer's poll loop from another thread: the loop polls ReadFd()
// and drains it, any thread calls Wake().
class WakePipe {
public:
    WakePipe();

    int ReadFd() const { return read_.Get(); }
    void Wake() const;
    // Empties the pipe, so the next poll waits again.
    void Drain() const;

private:
    SocketFd read_;
    SocketFd write_;
};

}  // namespace zeltest
