#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/SocketFd.h"

namespace zeltest {

// One end of a transfer on a connected socket, on two threads of its own:
// writes its stream (what lies past holdAt only once released) and reads
// the other end's until it ends, noting when each read arrived. Every wait is bounded;
// the destructor stops both threads and joins them.
class StreamEnd {
public:
    StreamEnd(SocketFd fd, std::string out, size_t holdAt);
    ~StreamEnd();
    StreamEnd(const StreamEnd&) = delete;
    StreamEnd& operator=(const StreamEnd&) = delete;

    void Release();
    size_t Received();
    // True once count bytes arrived within timeoutMs.
    bool WaitReceived(size_t count, int timeoutMs);
    // True once the peer closed or reset the connection within timeoutMs.
    bool WaitClosed(int timeoutMs);
    std::string In();
    // Monotonic ms of the first read at or after `since`; -1 when none.
    int64_t FirstReadSince(int64_t since);

private:
    void Write();
    void Read();
    bool Stopping() const { return stop_.load(); }

    SocketFd fd_;
    const std::string out_;
    const size_t holdAt_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    bool closed_ = false;
    std::string in_;
    std::vector<int64_t> readTimes_;
    std::thread writer_;
    std::thread reader_;
};

}  // namespace zeltest
