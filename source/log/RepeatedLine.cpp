#include "log/RepeatedLine.h"

#include "log/Log.h"
#include "log/LogUtil.h"

namespace zel {

void RepeatedLine::Write(const std::string& text) {
    const uint32_t now = NowMilliseconds();
    if (written && now - writtenAt < kWindowMs) {
        ++held;
        lastHeldAt = now;
        lastHeld = text;
        return;
    }
    Flush();
    ZelLog(hostLevel, internalLevel, "%s", text.c_str());
    written = true;
    writtenAt = now;
}

void RepeatedLine::Flush() {
    if (held == 0) return;
    ZelLog(hostLevel, internalLevel, "%s (%u more like it in %u ms)", lastHeld.c_str(), held, lastHeldAt - writtenAt);
    held = 0;
    lastHeld.clear();
}

}  // namespace zel
