/*
 * Sorts durations into separate bucket counts and adds them up only on reading, so an observation
 * touches one bucket and the sum.
 */
#include "Histogram.h"

#include <algorithm>

namespace zel {
namespace server {

void Histogram::Observe(std::chrono::steady_clock::duration duration) {
    // A negative duration counts as zero; cast to unsigned it would wrap to a huge sum.
    const auto micros = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
    const double seconds = static_cast<double>(micros) / 1e6;
    // Finds the first bound not below the value: 3 ms goes to index 3 (0.005), exactly 5 ms too,
    // and 12 s to the extra last bucket.
    const size_t bucket =
        static_cast<size_t>(std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin());
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    sumMicroseconds_.fetch_add(static_cast<uint64_t>(micros), std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::Cumulative() const {
    std::vector<uint64_t> counts;
    counts.reserve(buckets_.size());
    uint64_t total = 0;
    for (const auto& bucket : buckets_) {
        total += bucket.load(std::memory_order_relaxed);
        counts.push_back(total);
    }
    return counts;
}

double Histogram::SumSeconds() const {
    return static_cast<double>(sumMicroseconds_.load(std::memory_order_relaxed)) / 1e6;
}

}  // namespace server
}  // namespace zel
