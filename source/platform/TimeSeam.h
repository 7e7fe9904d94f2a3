#pragma once

#include <cstdint>
#include <functional>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

namespace zel {

// The library's one clock. Shipped code runs on the real clock; tests speed
// virtual time up (timers then wait nominal/speed of real time, and the clocks
// run speed times faster), jump it forward, or replace the tick counter.
class TimeSeam {
public:
    // UTC microseconds since 1970-01-01, in virtual time.
    static uint64_t UtcMicroseconds();
    // Millisecond tick counter (wraps at 32 bits), in virtual time.
    static uint32_t TickCount();
    // Real wait for a timer of the given nominal length.
    static boost::posix_time::time_duration Duration(uint32_t nominalMs);

    static void SetSpeed(uint32_t factor);
    static void Advance(uint32_t ms);
    // Stops both virtual clocks where they stand; from then on only Advance
    // moves them, while timers keep waiting nominal/speed of real time.
    static void Freeze();
    static void SetTickSource(std::function<uint32_t()> source);
    // Back to the real clock.
    static void Reset();
};

}  // namespace zel
