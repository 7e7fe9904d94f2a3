/*
 * Moves shared gauges by the change since this object's last publication, so many directions can
 * add to one gauge without overwriting each other.
 */
#include "HeldBytes.h"

namespace zel {
namespace server {
namespace {

void Follow(std::atomic<int64_t>& gauge, int64_t& published, size_t now) {
    const auto value = static_cast<int64_t>(now);
    // Publishing 300 and then 100 shifts the gauge by 300 and then by -200.
    if (value != published) Shift(gauge, value - published);
    published = value;
}

}  // namespace

void HeldBytes::Publish(size_t history, size_t queued, size_t unacknowledged) {
    if (!stats_) return;
    Follow(stats_->historyBytes, history_, history);
    Follow(stats_->queuedBytes, queued_, queued);
    Follow(stats_->unacknowledgedBytes, unacknowledged_, unacknowledged);
}

}  // namespace server
}  // namespace zel
