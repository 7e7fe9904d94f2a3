/*
 * Rewrites text byte by byte into printable ASCII for the log and notes the full length when it
 * was cut.
 */
#include "log/LogText.h"

namespace zel {
namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
    static const char kHex[] = "0123456789abcdef";
    switch (byte) {
        case '\r': out += "\\r"; return;
        case '\n': out += "\\n"; return;
        case '\t': out += "\\t"; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    if (byte >= 0x20 && byte < 0x7F) {
        out.push_back(static_cast<char>(byte));
        return;
    }
    out += "\\x";
    // Byte 0x1B has high digit 1 and low digit b, so it comes out as \x1b.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
}

}  // namespace

std::string LogText(std::string_view text, size_t limit) {
    const size_t shown = text.size() < limit ? text.size() : limit;
    std::string out;
    out.reserve(shown + 16);
    for (size_t i = 0; i < shown; ++i) AppendEscaped(out, static_cast<unsigned char>(text[i]));
    // With limit 200, a 500-byte text shows its first 200 bytes followed by ...(500 bytes).
    if (shown < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string ShortSessionId(std::string_view id) {
    constexpr size_t kShownLength = 8;
    // At most 8 bytes reach LogText, below its default limit, so no length note is added.
    return LogText(id.substr(0, kShownLength)) + "…";
}

}  // namespace zel
