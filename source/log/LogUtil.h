#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace zel {

// Longest text FormatString produces; a longer one yields "".
constexpr size_t kFormatLimit = 1599;

// printf into at most 1599 characters; an error or a text that does not fit
// gives the empty string (never a truncated one).
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// UTC milliseconds since 1970 reduced to 32 bits: compare by unsigned
// differences only.
uint32_t NowMilliseconds();

// First position of pattern in text, looking at no more than limit
// characters of either (each also ends at its NUL); null when either is null
// or the bounded pattern is empty.
const char* BoundedFind(const char* text, unsigned int limit, const char* pattern);

}  // namespace zel
