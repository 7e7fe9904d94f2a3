/*
 * Writes a line at once, then holds back repeats by keeping just a count and the newest formatter,
 * which Flush turns into one summary.
 */
#include "log/RepeatedLine.h"

#include "log/Log.h"
#include "log/LogUtil.h"

namespace zel {

void RepeatedLine::Write(const std::string& text) {
    Write([text] { return text; });
}

void RepeatedLine::Write(const std::function<std::string()>& format) {
    const uint32_t now = NowMilliseconds();
    // Unsigned subtraction survives the 32-bit wrap: 100 - 4294967196 gives 200 ms.
    if (written && now - writtenAt < kWindowMs) {
        ++held;
        lastHeldAt = now;
        lastHeld = format;
        return;
    }
    // The summary measures from the previous writtenAt, so it must go out before that is replaced.
    Flush();
    ZelLog(hostLevel, internalLevel, "%s", format().c_str());
    written = true;
    writtenAt = now;
}

void RepeatedLine::Flush() {
    if (held == 0) return;
    ZelLog(hostLevel, internalLevel, "%s (%u more like it in %u ms)", lastHeld().c_str(), held, lastHeldAt - writtenAt);
    held = 0;
    lastHeld = nullptr;
}

}  // namespace zel
