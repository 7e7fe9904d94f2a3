/*
 * Turns printf-style calls and ready-made strings into stamped lines for the sink. Without
 * verbose, log and Report drop levels up to kInfo before any formatting is done, while Notice
 * skips that test. Both the library's lines and the program's own end in the same sink call, so
 * they share one layout.
 */
#include "StderrLogger.h"

#include <cstdio>
#include <vector>

namespace zelforward {
namespace {

constexpr const char* kOwnModule = "zel-forward";

std::string FormatArgs(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

std::string FormatArgs(const char* format, va_list args) {
    char small[512];
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs a copy taken beforehand.
    va_copy(again, args);
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (needed < 0) {
        text = format;
    } else if (static_cast<size_t>(needed) < sizeof small) {
        // At most 511 characters fit beside the terminator; a needed of 512 takes the heap branch.
        text.assign(small, static_cast<size_t>(needed));
    } else {
        std::vector<char> large(static_cast<size_t>(needed) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        text.assign(large.data(), static_cast<size_t>(needed));
    }
    va_end(again);
    return text;
}

}  // namespace

void StderrLogger::log(int level, const char* module, const char* format, va_list args) {
    if (format == nullptr || (level <= kInfo && !verbose_)) {
        return;
    }
    sink_.Line(FormatLogLine(WallClockMs(), level, module != nullptr ? module : "?", FormatArgs(format, args)));
}

void StderrLogger::Report(int level, const std::string& text) {
    if (level <= kInfo && !verbose_) {
        return;
    }
    sink_.Line(FormatLogLine(WallClockMs(), level, kOwnModule, text));
}

void StderrLogger::Notice(const std::string& text) { sink_.Line(FormatLogLine(WallClockMs(), kInfo, kOwnModule, text)); }

}  // namespace zelforward
