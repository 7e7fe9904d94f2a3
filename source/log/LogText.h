#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel {

// Longest piece of a peer's text that one log line shows.
constexpr size_t kLogTextLimit = 200;

// Text that came from a peer, made safe for one log line: control bytes,
// bytes above 0x7E and the backslash become escapes ("\r", "\n", "\t",
// "\\", "\xHH"), so the text can neither end the line, forge another one nor
// reach a terminal as a control sequence; past limit input bytes it is cut
// and says how long it was. A long field then stays short enough that the
// line around it is still written whole.
std::string LogText(std::string_view text, size_t limit = kLogTextLimit);

// A session identity is a bearer credential: logs show only its first
// characters, made safe like any peer text, and "…".
std::string ShortSessionId(std::string_view id);

}  // namespace zel
