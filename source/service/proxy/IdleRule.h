#pragma once

#include <cstdint>

namespace zel {

// The channel's idle rule, judged once per tick of its 5-second timer: a
// session that carried no data for the session limit is closed, and a
// channel found without sessions at nine ticks in a row is removed.
class IdleRule {
public:
    static constexpr uint32_t kTickMs = 5000;
    static constexpr uint32_t kEmptyTicksBeforeRemoval = 9;
    // The session limit when the host sets none; 0 switches it off.
    static constexpr uint32_t kDefaultSessionLimitSeconds = 120;
    // Activity stamps are 32-bit milliseconds, so the limit stays far below
    // their wrap (about 49 days).
    static constexpr uint32_t kMaxSessionLimitSeconds = 86400;

    // One tick of a channel with or without sessions: true when an empty
    // channel has reached its removal.
    bool Tick(bool hasSessions);
    // The host asked for the channel again: its empty ticks count anew, so
    // the port it was just handed is not closed at the next tick.
    void Restart() { emptyTicks = 0; }
    // Whether a session last active at lastActive (32-bit milliseconds, as
    // now) has been idle for limitSeconds; never when limitSeconds is 0.
    static bool SessionIdle(uint32_t now, uint32_t lastActive, uint32_t limitSeconds);
    // The limit that applies to a session: the host's only while its server
    // connection is live; one without (reconnecting, not yet relaying) is
    // held to the default at most, so a session whose server cannot be
    // reached still ends.
    static uint32_t SessionLimit(uint32_t hostLimitSeconds, bool serverLive);

private:
    uint32_t emptyTicks = 0;
};

}  // namespace zel
