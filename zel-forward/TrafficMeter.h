#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "StderrLogger.h"
#include "StderrSink.h"

namespace zelforward {

struct TrafficSample {
    uint64_t sent = 0;
    uint64_t received = 0;
    int64_t atMs = 0;
};

// Byte totals as the library reports them (each block plus 40), added on
// its worker thread and read on ours.
class TrafficMeter {
public:
    void AddSent(unsigned bytes) { sent_.fetch_add(bytes, std::memory_order_relaxed); }
    void AddReceived(unsigned bytes) { received_.fetch_add(bytes, std::memory_order_relaxed); }
    TrafficSample Sample(int64_t nowMs) const;

private:
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> received_{0};
};

// "1.5 MiB"
std::string FormatBytes(uint64_t bytes);
// "traffic: sent 1.5 MiB (300.0 KiB/s), received 50.0 MiB (10.0 MiB/s)",
// rates over the span between the two samples.
std::string FormatTrafficLine(const TrafficSample& now, const TrafficSample& before);

// On a terminal a live line every tick; otherwise a log line per period,
// only when something moved in it.
class TrafficReport {
public:
    static constexpr int64_t kLivePeriodMs = 1000;
    static constexpr int64_t kLogPeriodMs = 10000;

    TrafficReport(const TrafficMeter& meter, StderrLogger& logger, StderrSink& sink, bool enabled);
    void Tick(int64_t nowMs);

private:
    const TrafficMeter& meter_;
    StderrLogger& logger_;
    StderrSink& sink_;
    const bool enabled_;
    TrafficSample last_;
    bool started_ = false;
};

}  // namespace zelforward
