/*
 * Bounded text helpers and a clock reading for the log code. The variadic formatter forwards to
 * the va_list one, which prints into a stack buffer and copies the result out.
 */
#include "log/LogUtil.h"

#include <cstdio>
#include <cstring>

#include "platform/TimeSeam.h"

namespace zel {

std::string FormatStringV(const char* format, va_list args) {
    char buffer[kFormatLimit + 1];
    const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
    // vsnprintf returns the length the whole text needs, so 1599 still fits beside its NUL and
    // 1600 is rejected.
    if (written <= 0 || static_cast<size_t>(written) > kFormatLimit) return std::string();
    return std::string(buffer, static_cast<size_t>(written));
}

std::string FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatStringV(format, args);
    va_end(args);
    return text;
}

uint32_t NowMilliseconds() { return static_cast<uint32_t>(TimeSeam::UtcMicroseconds() / 1000); }

const char* BoundedFind(const char* text, unsigned int limit, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return nullptr;
    const size_t textLen = ::strnlen(text, limit);
    // The pattern is cut as well: with limit 3, "abcd" is searched for as "abc".
    const size_t patternLen = ::strnlen(pattern, limit);
    if (patternLen == 0 || patternLen > textLen) return nullptr;
    for (size_t at = 0; at + patternLen <= textLen; ++at) {
        if (std::memcmp(text + at, pattern, patternLen) == 0) return text + at;
    }
    return nullptr;
}

}  // namespace zel
