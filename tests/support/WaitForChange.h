#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "support/SocketFd.h"

namespace zeltest {

// Waits (bounded) until pred holds, waking when a fake peer signals a change
// and at least every 20 ms; pred is called without the peer's lock.
inline bool WaitForChange(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& pred,
                          int timeoutMs) {
    constexpr int kWaitStepMs = 20;
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (!pred()) {
        if (MonotonicMs() >= deadline) return false;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(kWaitStepMs));
    }
    return true;
}

}  // namespace zeltest
