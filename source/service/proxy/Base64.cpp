#include "service/proxy/Base64.h"

#include <cstdint>

namespace zel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

}  // namespace

std::string Base64Encode(const void* bytes, size_t length) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t at = 0;
    for (; at + 3 <= length; at += 3) {
        const uint32_t group = (uint32_t{in[at]} << 16) | (uint32_t{in[at + 1]} << 8) | in[at + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
    }
    const size_t left = length - at;
    if (left == 0) return out;
    uint32_t group = uint32_t{in[at]} << 16;
    if (left == 2) group |= uint32_t{in[at + 1]} << 8;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += left == 2 ? kAlphabet[(group >> 6) & 0x3F] : kPad;
    out += kPad;
    return out;
}

}  // namespace zel
