/*
 * Computes any stretch of a keyed pseudo-random stream from its position alone, keeping nothing
 * between calls. Bytes writes a stretch out and Matches compares one in place; both cut 8-byte
 * words from Word lowest byte first, so a change of byte order in one must be made in the other.
 */
#include "StreamPattern.h"

namespace zeltest {

// splitmix64 of the word index mixed with the key.
uint64_t StreamPattern::Word(uint64_t index) const {
    uint64_t z = index * 0x9e3779b97f4a7c15ULL + key_ * 0xbf58476d1ce4e5b9ULL + 0x94d049bb133111ebULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::string StreamPattern::Bytes(uint64_t offset, size_t count) const {
    std::string bytes(count, '\0');
    uint64_t index = offset / 8;
    uint64_t word = Word(index);
    for (size_t i = 0; i < count; ++i) {
        const uint64_t at = offset + i;
        // From offset 6, i = 0 and 1 use word 0 and i = 2 computes word 1.
        if (at / 8 != index) word = Word(index = at / 8);
        bytes[i] = static_cast<char>(word >> (8 * (at % 8)));
    }
    return bytes;
}

bool StreamPattern::Matches(uint64_t offset, const char* data, size_t count) const {
    uint64_t index = offset / 8;
    uint64_t word = Word(index);
    for (size_t i = 0; i < count; ++i) {
        const uint64_t at = offset + i;
        if (at / 8 != index) word = Word(index = at / 8);
        if (data[i] != static_cast<char>(word >> (8 * (at % 8)))) return false;
    }
    return true;
}

}  // namespace zeltest
