/*
 * Decides under a mutex whether an event gets its log line: events at 0, 3, 7 and 12 s give lines
 * at 0 and 12, the second with heldBack 2.
 */
#include "ThrottledLine.h"

namespace zel {
namespace server {

bool ThrottledLine::Take(uint64_t& heldBack) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (written_ && now - last_ < kWindow) {
        ++heldBack_;
        return false;
    }
    written_ = true;
    last_ = now;
    heldBack = heldBack_;
    heldBack_ = 0;
    return true;
}

}  // namespace server
}  // namespace zel
