#include "service/proxy/PackedEntryQueue.h"

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zel::PackedEntryQueue;

constexpr size_t kSegment = PackedEntryQueue::kSegmentBytes;

// The queue's bytes, read back through CopyOut.
std::string Held(const PackedEntryQueue& queue) {
    std::string out(queue.Bytes(), '\0');
    queue.CopyOut(0, out.size(), reinterpret_cast<uint8_t*>(&out[0]));
    return out;
}

// Checks the queue against a model: the same bytes, and for every byte the
// bounds of the entry that holds it.
void ExpectMatches(const PackedEntryQueue& queue, const std::deque<std::string>& model) {
    std::string bytes;
    for (const std::string& entry : model) bytes += entry;
    ASSERT_EQ(queue.Bytes(), bytes.size());
    EXPECT_EQ(Held(queue), bytes);
    size_t start = 0;
    for (const std::string& entry : model) {
        const size_t end = start + entry.size();
        for (size_t pos : {start, start + entry.size() / 2, end - 1}) {
            EXPECT_EQ(queue.EntryStart(pos), start) << "byte " << pos;
            EXPECT_EQ(queue.EntryEnd(pos), end) << "byte " << pos;
        }
        start = end;
    }
}

void Push(PackedEntryQueue& queue, std::deque<std::string>& model, const std::string& entry) {
    queue.Push(reinterpret_cast<const uint8_t*>(entry.data()), entry.size());
    model.push_back(entry);
}

struct SizesCase {
    const char* name;
    std::vector<size_t> sizes;
};

class PackedEntryQueueSizesTest : public ::testing::TestWithParam<SizesCase> {};

// Entries go in and come out whole, in order, whatever their sizes and
// wherever the segment boundaries fall.
TEST_P(PackedEntryQueueSizesTest, KeepsBytesAndBoundariesThroughPushAndPop) {
    PackedEntryQueue queue;
    std::deque<std::string> model;
    char fill = 'a';
    for (size_t size : GetParam().sizes) {
        std::string entry(size, fill);
        entry.back() = static_cast<char>(fill + 1);  // the last byte differs: a shifted copy shows
        Push(queue, model, entry);
        fill = fill == 'x' ? 'a' : static_cast<char>(fill + 2);
    }
    ExpectMatches(queue, model);
    while (!model.empty()) {
        ASSERT_EQ(queue.PopFront(), model.front().size());
        model.pop_front();
        ExpectMatches(queue, model);
    }
    EXPECT_EQ(queue.PopFront(), 0u);
    EXPECT_EQ(queue.HeldMemory(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackedEntryQueueSizesTest,
    ::testing::Values(SizesCase{"OneEntry", {1}}, SizesCase{"SingleBytes", std::vector<size_t>(200, 1)},
                      SizesCase{"EndsOnSegmentBoundary", {kSegment - 1, 1, kSegment}},
                      SizesCase{"SpansSegments", {kSegment - 3, 7, 2 * kSegment + 5, 1}},
                      SizesCase{"WordEdges", {63, 1, 64, 65, 127, 129}},
                      SizesCase{"Blocks", {1920, 1920, 1920, 300, 1920, 1}}),
    [](const ::testing::TestParamInfo<SizesCase>& info) { return std::string(info.param.name); });

TEST(PackedEntryQueueTest, EmptyPushAddsNoEntry) {
    PackedEntryQueue queue;
    std::deque<std::string> model;
    Push(queue, model, "ab");
    queue.Push(nullptr, 0);
    Push(queue, model, "c");
    ExpectMatches(queue, model);
    EXPECT_EQ(queue.PopFront(), 2u);
    EXPECT_EQ(queue.PopFront(), 1u);
    EXPECT_TRUE(queue.Empty());
}

// Interleaved pushes and pops, as a history at its limit does them; the
// seed is printed so a failure can be replayed.
TEST(PackedEntryQueueTest, RandomPushesAndPopsMatchAModel) {
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> size(1, 2500);
    std::uniform_int_distribution<int> fill('a', 'z');
    PackedEntryQueue queue;
    std::deque<std::string> model;
    size_t bytes = 0;
    for (int step = 0; step < 400; ++step) {
        const std::string entry(random() % 4 == 0 ? 1 : size(random), static_cast<char>(fill(random)));
        Push(queue, model, entry);
        bytes += entry.size();
        while (bytes > 20000) {
            ASSERT_EQ(queue.PopFront(), model.front().size());
            bytes -= model.front().size();
            model.pop_front();
        }
        if (step % 50 == 0) ExpectMatches(queue, model);
    }
    ExpectMatches(queue, model);
    // What is held stays within a segment or two of the bytes.
    EXPECT_LE(queue.HeldMemory(), (bytes / kSegment + 2) * (kSegment + kSegment / 8 + 64));
}

}  // namespace
