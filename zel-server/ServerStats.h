#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "Histogram.h"

namespace zel {
namespace server {

// Why a tunnel connection was turned away.
enum class Refusal {
    kAllowList,    // destination not admitted by an --allow rule
    kToken,        // first connect without the right token
    kBounds,       // a --max-* bound reached
    kBadInit,      // malformed init, bad destination text, or ended before its init
    kInitTimeout,  // no init within --init-timeout
    kUnreachable,  // destination did not accept the connection
    kResume,       // resume of an unknown, foreign or ended session, or of lost data
};
constexpr size_t kRefusalCount = 7;

// Why a session ended.
enum class SessionEnd {
    kClosed,        // the client closed it (close message, or a direct tunnel's end)
    kFinished,      // the destination ended and the client had every byte
    kResumeWindow,  // detached, and no resume within the resume window
    kDataLost,      // resumed at a point the history no longer holds
};
constexpr size_t kSessionEndCount = 4;

// Counters and gauges shared by all threads; relaxed, each is exact on its
// own and read without a lock.
struct ServerStats {
    std::atomic<int64_t> sessionsActive{0};
    std::atomic<int64_t> sessionsDetached{0};
    std::atomic<uint64_t> sessionsTotal{0};
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> resumes{0};
    std::atomic<uint64_t> resentBytes{0};
    std::atomic<uint64_t> bytesFromClients{0};
    std::atomic<uint64_t> bytesToClients{0};
    // Memory the sessions hold: kept for a resend, read but not yet written
    // on, and what the tunnels' kernels held unacknowledged at the last write.
    std::atomic<int64_t> historyBytes{0};
    std::atomic<int64_t> queuedBytes{0};
    std::atomic<int64_t> unacknowledgedBytes{0};
    std::array<std::atomic<uint64_t>, kRefusalCount> refusals{};
    std::array<std::atomic<uint64_t>, kSessionEndCount> ends{};
    // From a complete init message to the init-ack sent.
    Histogram initAck;

    void Refused(Refusal reason) { refusals[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed); }
    void Ended(SessionEnd reason) { ends[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed); }
    uint64_t RefusedFor(Refusal reason) const { return refusals[static_cast<size_t>(reason)].load(); }
    uint64_t EndedFor(SessionEnd reason) const { return ends[static_cast<size_t>(reason)].load(); }

    // Every counter in one log line.
    std::string Line() const;
    // Every counter in the Prometheus text format.
    std::string Metrics() const;
};

inline void Bump(std::atomic<uint64_t>& counter, uint64_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }
inline void Shift(std::atomic<int64_t>& gauge, int64_t by) { gauge.fetch_add(by, std::memory_order_relaxed); }

}  // namespace server
}  // namespace zel
