/*
 * Generates repeatable test data from one 64-bit state and checks streams of framed messages. Next
 * feeds Between and Bytes, which IceMessages combines, so the same seed yields the same data only
 * if the calls come in the same order with the same arguments. IceMessageCount walks the same
 * framing by its size fields.
 */
#include "support/Payload.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace zeltest {

namespace {

constexpr size_t kIceHeader = 14;
constexpr char kIceMagic[] = "IceP";

}  // namespace

uint64_t Payload::SeedForTest() {
    uint64_t seed = 0;
    if (const char* fixed = std::getenv("ZEL_TEST_SEED"))
        seed = std::strtoull(fixed, nullptr, 10);
    else
        seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::printf("payload seed for %s.%s: ZEL_TEST_SEED=%llu\n", test ? test->test_suite_name() : "?",
                test ? test->name() : "?", static_cast<unsigned long long>(seed));
    // Flushed at once so the seed is not lost if the test crashes.
    std::fflush(stdout);
    return seed;
}

uint64_t Payload::Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t Payload::Between(uint64_t low, uint64_t high) {
    // An empty or one-value range uses up no draw.
    if (high <= low) return low;
    return low + Next() % (high - low + 1);
}

std::string Payload::Bytes(size_t count) {
    std::string out(count, '\0');
    // Each draw gives eight bytes, lowest first, whatever the host byte order; 10 bytes take two
    // draws and drop six bytes of the second.
    for (size_t i = 0; i < count; i += 8) {
        uint64_t word = Next();
        for (size_t j = 0; j < 8 && i + j < count; ++j) out[i + j] = static_cast<char>(word >> (8 * j));
    }
    return out;
}

std::string Payload::IceMessages(size_t total, size_t minBody, size_t maxBody) {
    std::string out;
    out.reserve(total + kIceHeader + maxBody);
    while (out.size() < total) {
        std::string body = Bytes(static_cast<size_t>(Between(minBody, maxBody)));
        // Changing the first letter breaks the match and cannot form a new one.
        for (size_t at = body.find(kIceMagic); at != std::string::npos; at = body.find(kIceMagic, at)) body[at] = 'i';
        uint32_t size = static_cast<uint32_t>(kIceHeader + body.size());
        out += kIceMagic;
        out += std::string{1, 0, 1, 0};  // protocol 1.0, encoding 1.0
        out.push_back(static_cast<char>(Between(0, 4)));
        out.push_back(0);  // not compressed
        // A 300-byte body gives size 314, 0x13a, written as 3a 01 00 00.
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
        out += body;
    }
    return out;
}

std::optional<size_t> IceMessageCount(const std::string& stream) {
    size_t count = 0;
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < kIceHeader || stream.compare(at, 4, kIceMagic) != 0) return std::nullopt;
        uint32_t size = 0;
        // Read from the highest byte down: 3a 01 00 00 becomes 0, 0, 1, then 0x13a, 314.
        for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(stream[at + 10 + i]);
        // The lower bound also keeps the walk moving, as a size of 0 would leave it in place
        // forever.
        if (size < kIceHeader || stream.size() - at < size) return std::nullopt;
        at += size;
        ++count;
    }
    return count;
}

}  // namespace zeltest
