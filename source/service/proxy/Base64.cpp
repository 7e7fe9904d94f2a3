/*
 * Converts between raw bytes and padded Base64 text. Both directions pass 24 bits at a time
 * through group, three bytes on one side and four characters on the other. Decoding is all or
 * nothing: a bad length or character gives nullopt.
 */
#include "service/proxy/Base64.h"

#include <cstdint>

namespace zel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr int kInvalid = -1;

int SextetOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return kInvalid;
}

}  // namespace

std::string Base64Encode(const void* bytes, size_t length) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t at = 0;
    for (; at + 3 <= length; at += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and so "TWFu".
        const uint32_t group = (uint32_t{in[at]} << 16) | (uint32_t{in[at + 1]} << 8) | in[at + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
    }
    const size_t left = length - at;
    if (left == 0) return out;
    // Missing bytes count as zero bits: a lone "M" gives 19, 16 and two pads, "TQ==".
    uint32_t group = uint32_t{in[at]} << 16;
    if (left == 2) group |= uint32_t{in[at + 1]} << 8;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += left == 2 ? kAlphabet[(group >> 6) & 0x3F] : kPad;
    out += kPad;
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    // A non-empty text has at least 4 characters here, so size() - 2 is a valid index.
    if (!text.empty() && text.back() == kPad) padding = text[text.size() - 2] == kPad ? 2 : 1;
    const size_t sextets = text.size() - padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        // Only the trailing pads read as 0; a '=' further forward reaches SextetOf and is
        // rejected.
        const int value = at < sextets ? SextetOf(text[at]) : 0;
        if (value == kInvalid) return std::nullopt;
        group = (group << 6) | static_cast<uint32_t>(value);
        if (at % 4 != 3) continue;
        out += static_cast<char>(group >> 16);
        out += static_cast<char>((group >> 8) & 0xFF);
        out += static_cast<char>(group & 0xFF);
        group = 0;
    }
    // Cuts the zero bytes the pads produced: "TQ==" decodes to three bytes and keeps one.
    out.resize(out.size() - padding);
    return out;
}

}  // namespace zel
