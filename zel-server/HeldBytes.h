#pragma once

#include <cstddef>
#include <cstdint>

#include "ServerStats.h"

namespace zel {
namespace server {

// What one relay direction holds, carried into the server's gauges as it
// changes and taken out again when the direction goes.
class HeldBytes {
public:
    HeldBytes() = default;
    ~HeldBytes() { Publish(0, 0, 0); }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    void CountIn(ServerStats& stats) { stats_ = &stats; }
    void Publish(size_t history, size_t queued, size_t unacknowledged);

private:
    ServerStats* stats_ = nullptr;
    int64_t history_ = 0;
    int64_t queued_ = 0;
    int64_t unacknowledged_ = 0;
};

}  // namespace server
}  // namespace zel
