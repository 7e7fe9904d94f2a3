#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zeltest {

// Deterministic pseudo-random bytes (splitmix64). The seed is printed so a
// failing run can be repeated: ZEL_TEST_SEED=<seed> overrides SeedForTest().
class Payload {
public:
    explicit Payload(uint64_t seed) : state_(seed) {}

    // A seed from ZEL_TEST_SEED, else from the clock; printed with the test's name.
    static uint64_t SeedForTest();

    uint64_t Next();
    // Uniform in [low, high].
    uint64_t Between(uint64_t low, uint64_t high);
    std::string Bytes(size_t count);

    // A stream of whole Ice messages of `total` bytes or slightly more (the
    // last message is completed): 14-byte header "IceP", protocol 1.0,
    // encoding 1.0, message type 0..4, compression 0, little-endian total
    // size at offset 10; bodies random of [minBody, maxBody] bytes and
    // scrubbed of "IceP" so no body can be taken for a header.
    std::string IceMessages(size_t total, size_t minBody = 0, size_t maxBody = 4000);

private:
    uint64_t state_;
};

// Number of whole Ice messages the stream is made of; nullopt when it is
// not exactly a sequence of whole messages (bad magic, size below 14, cut short).
std::optional<size_t> IceMessageCount(const std::string& stream);

}  // namespace zeltest
