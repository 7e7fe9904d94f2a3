/*
 * Counts places under one mutex and ties each to a shared pointer whose deleter gives it back.
 * Since that deleter locks the same mutex, a slot must not be dropped while the mutex is held.
 */
#include "ConnectionLimits.h"

namespace zel {
namespace server {

// The slot's pointer only marks it as held; its deleter gives the place back.
ConnectionLimits::Slot ConnectionLimits::TakeSource(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t& count = bySource_[ip];
    if (count >= perSourceLimit_) {
        // The lookup has just inserted this entry; with a limit of zero it would otherwise stay in
        // the map.
        if (count == 0) bySource_.erase(ip);
        return nullptr;
    }
    ++count;
    return Slot(this, [this, ip](void*) { ReleaseSource(ip); });
}

ConnectionLimits::Slot ConnectionLimits::TakeInit() { return Take(inInit_, initLimit_); }

ConnectionLimits::Slot ConnectionLimits::TakeSession() { return Take(sessions_, sessionLimit_); }

ConnectionLimits::Slot ConnectionLimits::Take(size_t& count, size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count >= limit) return nullptr;
    ++count;
    return Slot(this, [this, &count](void*) { Release(count); });
}

void ConnectionLimits::Release(size_t& count) {
    std::lock_guard<std::mutex> lock(mutex_);
    --count;
}

void ConnectionLimits::ReleaseSource(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = bySource_.find(ip);
    // Erasing at zero keeps the map to the addresses that hold a place.
    if (found != bySource_.end() && --found->second == 0) bySource_.erase(found);
}

}  // namespace server
}  // namespace zel
