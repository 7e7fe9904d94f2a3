/*
 * Turns two running byte totals into a status text with rates. The report keeps the previous
 * sample, takes a new one once the period for its kind of output has passed, and shows the
 * difference as a live line on a terminal or a log notice elsewhere. The new sample then replaces
 * the old one, so a rate covers one interval and not the whole run.
 */
#include "TrafficMeter.h"

#include <cstdio>

namespace zelforward {
namespace {

std::string FormatRate(uint64_t bytes, int64_t spanMs) {
    if (spanMs <= 0) {
        return "-";
    }
    // Multiplying first keeps the precision of the integer division: 6144 bytes over 2000 ms give
    // 3072, shown as 3.0 KiB/s.
    return FormatBytes(bytes * 1000 / static_cast<uint64_t>(spanMs)) + "/s";
}

}  // namespace

TrafficSample TrafficMeter::Sample(int64_t nowMs) const {
    TrafficSample sample;
    sample.sent = sent_.load(std::memory_order_relaxed);
    sample.received = received_.load(std::memory_order_relaxed);
    sample.atMs = nowMs;
    return sample;
}

std::string FormatBytes(uint64_t bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    constexpr size_t kLastUnit = sizeof kUnits / sizeof kUnits[0] - 1;
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024.0 && unit < kLastUnit) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string FormatTrafficLine(const TrafficSample& now, const TrafficSample& before) {
    const int64_t span = now.atMs - before.atMs;
    return "traffic: sent " + FormatBytes(now.sent) + " (" + FormatRate(now.sent - before.sent, span) +
           "), received " + FormatBytes(now.received) + " (" + FormatRate(now.received - before.received, span) +
           ")";
}

TrafficReport::TrafficReport(const TrafficMeter& meter, StderrLogger& logger, StderrSink& sink, bool enabled)
    : meter_(meter), logger_(logger), sink_(sink), enabled_(enabled) {}

void TrafficReport::Tick(int64_t nowMs) {
    if (!enabled_) {
        return;
    }
    // The first tick only sets the baseline, as there is no earlier sample to take a rate from.
    if (!started_) {
        last_ = meter_.Sample(nowMs);
        started_ = true;
        return;
    }
    const int64_t period = sink_.Terminal() ? kLivePeriodMs : kLogPeriodMs;
    if (nowMs - last_.atMs < period) {
        return;
    }
    const TrafficSample now = meter_.Sample(nowMs);
    if (sink_.Terminal()) {
        sink_.Live(FormatTrafficLine(now, last_));
    } else if (now.sent != last_.sent || now.received != last_.received) {
        logger_.Notice(FormatTrafficLine(now, last_));
    }
    // Advances after a quiet log period too, so idle time does not dilute the next rate.
    last_ = now;
}

}  // namespace zelforward
