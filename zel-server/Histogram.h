#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace zel {
namespace server {

// Durations counted into fixed buckets, safe from any thread (relaxed:
// a reader may see one observation in the count before its bucket).
class Histogram {
public:
    // Upper bounds of the buckets in seconds, ascending; +Inf is implied.
    static constexpr std::array<double, 14> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1,    0.25,  0.5,    1,     2.5,  5,     10};

    void Observe(std::chrono::steady_clock::duration duration);

    // Observations at or below each bound, then all of them (+Inf).
    std::vector<uint64_t> Cumulative() const;
    double SumSeconds() const;

private:
    std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
    std::atomic<uint64_t> sumMicroseconds_{0};
};

}  // namespace server
}  // namespace zel
