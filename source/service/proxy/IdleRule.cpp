/*
 * Judges idle channels and sessions by plain arithmetic on times the caller supplies; the run of
 * empty ticks is the sole state.
 */
#include "service/proxy/IdleRule.h"

namespace zel {

bool IdleRule::Tick(bool hasSessions) {
    if (hasSessions) {
        emptyTicks = 0;
        return false;
    }
    return ++emptyTicks >= kEmptyTicksBeforeRemoval;
}

bool IdleRule::SessionIdle(uint32_t now, uint32_t lastActive, uint32_t limitSeconds) {
    if (limitSeconds == 0) return false;
    const uint64_t limitMs = static_cast<uint64_t>(limitSeconds) * 1000;
    // The 32-bit subtraction holds across the clock's wrap: now 5, lastActive 0xFFFFFFFB gives 10.
    return static_cast<uint32_t>(now - lastActive) >= limitMs;
}

uint32_t IdleRule::SessionLimit(uint32_t hostLimitSeconds, bool serverLive) {
    if (serverLive || (hostLimitSeconds != 0 && hostLimitSeconds < kDefaultSessionLimitSeconds))
        return hostLimitSeconds;
    return kDefaultSessionLimitSeconds;
}

}  // namespace zel
