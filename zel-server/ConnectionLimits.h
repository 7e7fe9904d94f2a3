#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ThrottledLine.h"

namespace zel {
namespace server {

// What the server holds, counted against its bounds: tunnel connections per
// source address, connections still in their init exchange, and sessions.
// A place is taken as a Slot and given back when the last copy of it goes.
// Safe from any thread; outlives every slot it hands out.
class ConnectionLimits {
public:
    using Slot = std::shared_ptr<void>;

    ConnectionLimits(size_t perSource, size_t initPending, size_t sessions)
        : perSourceLimit_(perSource), initLimit_(initPending), sessionLimit_(sessions) {}
    ConnectionLimits(const ConnectionLimits&) = delete;
    ConnectionLimits& operator=(const ConnectionLimits&) = delete;

    // Null when the bound is reached.
    Slot TakeSource(const std::string& ip);
    Slot TakeInit();
    Slot TakeSession();

    size_t PerSourceLimit() const { return perSourceLimit_; }
    size_t InitLimit() const { return initLimit_; }
    size_t SessionLimit() const { return sessionLimit_; }

    // One refusal line per bound and window, however many are refused.
    ThrottledLine perSourceRefusals;
    ThrottledLine initRefusals;
    ThrottledLine sessionRefusals;

private:
    Slot Take(size_t& count, size_t limit);
    void Release(size_t& count);
    void ReleaseSource(const std::string& ip);

    const size_t perSourceLimit_;
    const size_t initLimit_;
    const size_t sessionLimit_;
    std::mutex mutex_;
    std::unordered_map<std::string, size_t> bySource_;
    size_t inInit_ = 0;
    size_t sessions_ = 0;
};

}  // namespace server
}  // namespace zel
