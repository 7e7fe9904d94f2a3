#pragma once

// What the fuzz targets share: the check that stops on a broken promise, the
// placement of input bytes in a packet buffer, and the wire's big-endian
// reads for the byte-level models the targets compare the parsers with.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "buffer/QMPacketBuffer.h"

// Aborts with the broken condition named, so both libFuzzer and the replay
// driver report the input that broke it.
#define FUZZ_REQUIRE(condition)                                                               \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                     \
        }                                                                                     \
    } while (false)

namespace zel {
namespace fuzz {

// Where input bytes sit in their buffer: as a fresh buffer holds them, or
// flush with the storage end (no tail room), which is where text checks put
// their terminator over the last byte.
enum class Placement { kFresh, kAtEnd };
constexpr Placement kPlacements[] = {Placement::kFresh, Placement::kAtEnd};

inline PacketPtr Placed(const uint8_t* data, size_t size, Placement placement) {
    PacketPtr packet(new QMPacketBuffer);
    if (placement == Placement::kAtEnd) packet->head = packet->tail = packet->end - size;
    packet->Append(data, size);
    return packet;
}

inline uint16_t U16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint64_t U64At(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | p[i];
    return value;
}

// A text field of the wire: its bytes up to a first zero byte.
inline std::string TextField(const uint8_t* p, size_t length) {
    const void* zero = std::memchr(p, 0, length);
    return std::string(reinterpret_cast<const char*>(p), zero ? static_cast<const uint8_t*>(zero) - p : length);
}

inline std::string Bytes(const uint8_t* from, const uint8_t* to) {
    return std::string(reinterpret_cast<const char*>(from), static_cast<size_t>(to - from));
}

}  // namespace fuzz
}  // namespace zel
