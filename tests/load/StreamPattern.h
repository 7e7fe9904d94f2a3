#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zeltest {

// Bytes of an endless pseudo-random stream named by key, addressed by
// position: a receiver checks what it got against the stream without
// keeping a copy, and a lost, doubled or misplaced piece shows.
class StreamPattern {
public:
    explicit StreamPattern(uint64_t key) : key_(key) {}

    // count bytes from offset on.
    std::string Bytes(uint64_t offset, size_t count) const;
    // Whether data equals the stream from offset on.
    bool Matches(uint64_t offset, const char* data, size_t count) const;

private:
    uint64_t Word(uint64_t index) const;

    uint64_t key_;
};

}  // namespace zeltest
