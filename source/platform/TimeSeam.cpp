/*
 * Serves UTC time, a millisecond tick and timer lengths from one process-wide clock state. Virtual
 * time is the real reading plus a shift: a stored offset and whatever a higher speed has gained
 * since the last change. Changes are made under the mutex and end by recomputing the atomic real
 * flag; while it is set, readers skip the lock and use the system clocks directly.
 */
#include "platform/TimeSeam.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace zel {
namespace {

struct VirtualClock {
    std::mutex mutex;
    std::atomic<bool> real{true};  // fast path: no speed-up, no offset, no tick source
    uint32_t speed = 1;
    int64_t offsetUs = 0;          // virtual minus real at realBaseUs
    int64_t realBaseUs = 0;        // steady-clock instant of the last change
    bool frozen = false;           // the readings below, moved by Advance only
    int64_t frozenUtcUs = 0;
    int64_t frozenSteadyUs = 0;
    std::function<uint32_t()> tickSource;
};

VirtualClock& Clock() {
    static VirtualClock clock;
    return clock;
}

int64_t SteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The system clock counts from 1970 in UTC already: no calendar conversion,
// which the data path would otherwise pay on every read.
int64_t RealUtcUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Virtual microseconds to add to a real reading taken now.
int64_t ShiftUs(VirtualClock& clock) {
    const int64_t sinceBase = SteadyUs() - clock.realBaseUs;
    // Real time already supplies one share of the speed, hence the - 1: at speed 10, 2 s after the
    // base, the shift grows by 2 s * 9 = 18 s.
    return clock.offsetUs + sinceBase * (static_cast<int64_t>(clock.speed) - 1);
}

// Banks the shift gained so far and restarts the count from now, so that a new speed acts forward
// only and virtual time does not jump. The offset must be computed first, as it still needs the
// old base.
void Rebase(VirtualClock& clock) {
    clock.offsetUs = ShiftUs(clock);
    clock.realBaseUs = SteadyUs();
}

void UpdateFastPath(VirtualClock& clock) {
    // An offset left by Advance or by an earlier speed-up keeps the slow path in use even at speed
    // 1, until Reset.
    clock.real = clock.speed == 1 && clock.offsetUs == 0 && !clock.tickSource && !clock.frozen;
}

}  // namespace

uint64_t TimeSeam::UtcMicroseconds() {
    VirtualClock& clock = Clock();
    if (clock.real) return static_cast<uint64_t>(RealUtcUs());
    std::lock_guard<std::mutex> lock(clock.mutex);
    if (clock.frozen) return static_cast<uint64_t>(clock.frozenUtcUs);
    return static_cast<uint64_t>(RealUtcUs() + ShiftUs(clock));
}

uint32_t TimeSeam::TickCount() {
    VirtualClock& clock = Clock();
    if (clock.real) return static_cast<uint32_t>(SteadyUs() / 1000);
    std::unique_lock<std::mutex> lock(clock.mutex);
    if (clock.tickSource) {
        // Copied and called with the mutex released, so a source may itself use TimeSeam without
        // deadlocking. A tick source also takes precedence over a frozen clock.
        auto source = clock.tickSource;
        lock.unlock();
        return source();
    }
    if (clock.frozen) return static_cast<uint32_t>(clock.frozenSteadyUs / 1000);
    return static_cast<uint32_t>((SteadyUs() + ShiftUs(clock)) / 1000);
}

boost::posix_time::time_duration TimeSeam::Duration(uint32_t nominalMs) {
    VirtualClock& clock = Clock();
    if (clock.real) return boost::posix_time::milliseconds(nominalMs);
    std::lock_guard<std::mutex> lock(clock.mutex);
    // Working in microseconds keeps the fraction: 25 ms at speed 10 waits 2500 us.
    return boost::posix_time::microseconds(static_cast<int64_t>(nominalMs) * 1000 / clock.speed);
}

void TimeSeam::SetSpeed(uint32_t factor) {
    VirtualClock& clock = Clock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    Rebase(clock);
    // 0 is taken as 1 because Duration divides by the speed.
    clock.speed = factor == 0 ? 1 : factor;
    UpdateFastPath(clock);
}

void TimeSeam::Advance(uint32_t ms) {
    VirtualClock& clock = Clock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    Rebase(clock);
    clock.offsetUs += static_cast<int64_t>(ms) * 1000;
    // The frozen readings matter only while frozen; otherwise Freeze overwrites them before they
    // are read.
    clock.frozenUtcUs += static_cast<int64_t>(ms) * 1000;
    clock.frozenSteadyUs += static_cast<int64_t>(ms) * 1000;
    UpdateFastPath(clock);
}

void TimeSeam::Freeze() {
    VirtualClock& clock = Clock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    // A repeated Freeze must not sample the clocks again, or the virtual time would leap past what
    // Advance has set.
    if (clock.frozen) return;
    clock.frozenUtcUs = RealUtcUs() + ShiftUs(clock);
    clock.frozenSteadyUs = SteadyUs() + ShiftUs(clock);
    clock.frozen = true;
    UpdateFastPath(clock);
}

void TimeSeam::SetTickSource(std::function<uint32_t()> source) {
    VirtualClock& clock = Clock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    // An empty source removes the override, and TickCount goes back to the clock.
    clock.tickSource = std::move(source);
    UpdateFastPath(clock);
}

void TimeSeam::Reset() {
    VirtualClock& clock = Clock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    clock.speed = 1;
    clock.offsetUs = 0;
    clock.realBaseUs = SteadyUs();
    clock.tickSource = nullptr;
    clock.frozen = false;
    UpdateFastPath(clock);
}

}  // namespace zel
