#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zel {

// One kind of line from one source (a session, a relay queue) that a peer
// can make repeat as often as it likes. The first is written as it is;
// repeats less than kWindowMs after the last line written are only counted,
// and one summary line tells how many were held back: when the next repeat
// comes after the window (the repeat is then written too), or at Flush.
//
//   "<last held text> (<n> more like it in <ms> ms)"
//
// The text can be given as a callable that formats it: a counted repeat then
// costs no formatting, only the lines written and the last one held at Flush
// are formatted. The callable must stay valid until Flush.
//
// Time is the library's clock (the time seam). Worker thread only.
class RepeatedLine {
public:
    static constexpr uint32_t kWindowMs = 5000;

    RepeatedLine(int hostLevel, int internalLevel) : hostLevel(hostLevel), internalLevel(internalLevel) {}

    // Writes text, or counts it when a line went out less than kWindowMs ago.
    void Write(const std::string& text);
    // Same, formatting the text only when it is written (at once or at Flush).
    void Write(const std::function<std::string()>& format);
    // Writes the summary of what was held back, if anything (the source ends).
    void Flush();

private:
    const int hostLevel;
    const int internalLevel;
    bool written = false;
    uint32_t writtenAt = 0;
    uint32_t held = 0;
    uint32_t lastHeldAt = 0;
    std::function<std::string()> lastHeld;
};

}  // namespace zel
