/*
 * Converts UTF-8 to little-endian UTF-16 bytes, optionally in upper case. Text is first decoded
 * into whole code points, so case mapping never sees half a surrogate pair, and is then encoded.
 * Invalid input gives no result, while empty input gives an empty string; no byte order mark or
 * terminator is added.
 */
#include "service/proxy/Utf16Text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

namespace zel {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;

// Code points of UTF-8 text; none when it is not valid UTF-8.
std::optional<std::vector<char32_t>> CodePoints(std::string_view utf8) {
    std::vector<char32_t> out;
    out.reserve(utf8.size());
    for (size_t at = 0; at < utf8.size();) {
        const auto lead = static_cast<uint8_t>(utf8[at]);
        size_t extra = 0;
        char32_t point = 0;
        // The least value this sequence length may carry. C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        char32_t smallest = 0;
        if (lead < 0x80) {
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, point = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, point = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, point = lead & 0x07, smallest = 0x10000;
        } else {
            return std::nullopt;
        }
        // at is below the size here, so the subtraction cannot wrap, and a sequence cut off by the
        // end of the text is refused before it is read.
        if (utf8.size() - at - 1 < extra) return std::nullopt;
        for (size_t i = 1; i <= extra; ++i) {
            const auto next = static_cast<uint8_t>(utf8[at + i]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            point = (point << 6) | (next & 0x3F);
        }
        if (point < smallest || point > kMaxCodePoint || (point >= kSurrogateFirst && point <= kSurrogateLast)) {
            return std::nullopt;
        }
        out.push_back(point);
        at += extra + 1;
    }
    return out;
}

void AppendUnit(std::string& out, uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

std::string Encoded(const std::vector<char32_t>& points) {
    std::string out;
    out.reserve(points.size() * 2);
    for (char32_t point : points) {
        if (point < 0x10000) {
            AppendUnit(out, point);
            continue;
        }
        // Points beyond 16 bits become a surrogate pair: U+1F600 has offset 0xF600, giving D83D
        // and DE00, written as 3D D8 00 DE.
        const uint32_t offset = point - 0x10000;
        AppendUnit(out, 0xD800 + (offset >> 10));
        AppendUnit(out, 0xDC00 + (offset & 0x3FF));
    }
    return out;
}

// glibc's C.UTF-8 maps case for all of Unicode whatever locale the host
// chose; without it only ASCII is mapped.
locale_t UnicodeLocale() {
    // Made once on first use and kept for the life of the process; null when the host lacks this
    // locale.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

char32_t Upper(char32_t point) {
    // ASCII is mapped by hand, so it works without the locale. Other points stay unchanged when
    // there is none.
    if (point < 0x80) return point >= 'a' && point <= 'z' ? point - ('a' - 'A') : point;
    const locale_t locale = UnicodeLocale();
    return locale ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(point), locale)) : point;
}

}  // namespace

std::optional<std::string> Utf16Le(std::string_view utf8) {
    const auto points = CodePoints(utf8);
    if (!points) return std::nullopt;
    return Encoded(*points);
}

std::optional<std::string> Utf16LeUpper(std::string_view utf8) {
    auto points = CodePoints(utf8);
    if (!points) return std::nullopt;
    // Each point maps to exactly one point, so characters whose upper case takes several letters
    // are not expanded.
    for (char32_t& point : *points) point = Upper(point);
    return Encoded(*points);
}

}  // namespace zel
