#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace zel {
namespace server {

// One log line for a burst of like events: the first event of a window is
// written, the others only counted, and the next line written says how many
// were held back. Safe from any thread.
class ThrottledLine {
public:
    static constexpr std::chrono::seconds kWindow{10};

    // True when this event is to be logged now; heldBack is then the number
    // of events since the last line that were not.
    bool Take(uint64_t& heldBack);

private:
    std::mutex mutex_;
    bool written_ = false;
    std::chrono::steady_clock::time_point last_;
    uint64_t heldBack_ = 0;
};

}  // namespace server
}  // namespace zel
