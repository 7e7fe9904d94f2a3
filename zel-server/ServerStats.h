#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zel {
namespace server {

// Counters shared by all threads; relaxed, they only feed the stats line.
struct ServerStats {
    std::atomic<int64_t> sessionsActive{0};
    std::atomic<int64_t> sessionsDetached{0};
    std::atomic<uint64_t> sessionsTotal{0};
    std::atomic<uint64_t> resumes{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> badInits{0};
    std::atomic<uint64_t> bytesFromClients{0};
    std::atomic<uint64_t> bytesToClients{0};

    std::string Line() const;
};

inline void Bump(std::atomic<uint64_t>& counter, uint64_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }

}  // namespace server
}  // namespace zel
