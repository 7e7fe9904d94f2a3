/*
 * Collects finished lines in memory under one mutex, counting repeats of the newest line instead
 * of storing them.
 */
#include "log/QMLogSink.h"

#include "log/LogUtil.h"

namespace zel {

QMLogSink::QMLogSink(int level, bool enabled) : level_(level), enabled_(enabled ? 1 : 0) {}

void QMLogSink::Queue(const std::string& line) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    if (!enabled_) return;
    // Still taken at exactly kQueueCap, so the queue can reach kQueueCap + 1.
    if (queue_.size() > kQueueCap) return;
    if (!queue_.empty() && line == queue_.back()) {
        ++repeatCount_;
        return;
    }
    if (!queue_.empty() && repeatCount_ > 0) {
        // The count is written only when a different line arrives: A, A, A, B leaves "A(repeat 2
        // times)" and "B". Until then Lines shows the plain A.
        queue_.back() += FormatString("(repeat %u times)", repeatCount_);
        repeatCount_ = 0;
    }
    queue_.push_back(line);
    repeatCount_ = 0;
}

std::list<std::string> QMLogSink::Lines() const {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    return queue_;
}

void QMLogSink::Clear() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    queue_.clear();
    repeatCount_ = 0;
}

}  // namespace zel
