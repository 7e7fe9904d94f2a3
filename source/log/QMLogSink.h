#pragma once

#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <list>
#include <string>

namespace zel {

// One destination of the internal log: a bounded queue of finished lines,
// with runs of identical lines folded into a repeat count.
class QMLogSink {
public:
    explicit QMLogSink(int level, bool enabled = true);

    int Level() const { return level_; }

    // Queues one finished line (the log's rules: cap, folding).
    void Queue(const std::string& line);

    // A copy of the queued lines, oldest first, and their removal.
    std::list<std::string> Lines() const;
    void Clear();

    // Most lines a queue takes beyond which new ones are dropped.
    static constexpr size_t kQueueCap = 2048;

private:
    const int level_;
    std::list<std::string> queue_;
    int32_t enabled_;
    mutable boost::recursive_mutex mutex_;
    uint32_t repeatCount_ = 0;
};

}  // namespace zel
