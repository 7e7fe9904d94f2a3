#include "service/proxy/SentHistory.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/proxy/ZELProxySession.h"

namespace {

using zel::PacketPtr;
using zel::SentHistory;

PacketPtr Block(size_t size, char fill) {
    std::string bytes(size, fill);
    return zel::MakePacket(bytes.data(), bytes.size());
}

std::string Text(const PacketPtr& packet) { return std::string(reinterpret_cast<const char*>(packet->Data()), packet->Size()); }

// Three entries "aaa..", "bbb..", "ccc.." of 1000, 500 and 800 bytes.
SentHistory ThreeEntries() {
    SentHistory history;
    history.Record(Block(1000, 'a'));
    history.Record(Block(500, 'b'));
    history.Record(Block(800, 'c'));
    return history;
}

TEST(SentHistoryTest, DropsOldestBeyondLimitAndCountsWhatItDropped) {
    SentHistory history;
    for (int i = 0; i < 160; ++i) ASSERT_TRUE(history.Record(Block(1920, 'x')));
    EXPECT_EQ(history.Bytes(), 160u * 1920u);  // 307200: at the limit, nothing dropped
    EXPECT_EQ(history.DroppedBytes(), 0u);
    ASSERT_TRUE(history.Record(Block(1000, 'y')));
    EXPECT_EQ(history.DroppedBytes(), 1920u);
    EXPECT_EQ(history.Bytes(), 159u * 1920u + 1000u);
    EXPECT_LE(history.Bytes(), SentHistory::kHistoryLimit);
    EXPECT_EQ(history.TotalBytes(), 160u * 1920u + 1000u);
}

TEST(SentHistoryTest, ResumeRangeIsDroppedToTotal) {
    SentHistory history;
    for (int i = 0; i < 200; ++i) history.Record(Block(1920, 'x'));
    const uint64_t dropped = history.DroppedBytes();
    ASSERT_GT(dropped, 0u);
    EXPECT_FALSE(history.CanResume(dropped - 1));
    EXPECT_TRUE(history.CanResume(dropped));
    EXPECT_TRUE(history.CanResume(history.TotalBytes()));
    EXPECT_FALSE(history.CanResume(history.TotalBytes() + 1));
}

struct ReplayCase {
    uint32_t n;
    std::vector<std::string> writes;  // as "<fill><count>"
};

std::string Describe(const PacketPtr& packet) {
    const std::string text = Text(packet);
    return text.empty() ? std::string("-") : text.substr(0, 1) + std::to_string(text.size());
}

class SentHistoryReplayTest : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(SentHistoryReplayTest, WritesExactlyTheNewestBytesOldestFirst) {
    const SentHistory history = ThreeEntries();
    std::vector<std::string> writes;
    const auto result = history.Replay(GetParam().n, [&writes](const PacketPtr& block) {
        writes.push_back(Describe(block));
        return true;
    });
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(writes, GetParam().writes);
}

INSTANTIATE_TEST_SUITE_P(Cases, SentHistoryReplayTest,
                         ::testing::Values(ReplayCase{800, {"c800"}},                 // one whole entry
                                           ReplayCase{700, {"c700"}},                 // inside the newest
                                           ReplayCase{1300, {"b500", "c800"}},        // on a boundary
                                           ReplayCase{1301, {"a1", "b500", "c800"}},  // one byte into the oldest
                                           ReplayCase{2300, {"a1000", "b500", "c800"}}));

TEST(SentHistoryTest, ReplayOfMoreThanHeldWritesNothing) {
    const SentHistory history = ThreeEntries();
    int writes = 0;
    const auto result = history.Replay(2301, [&writes](const PacketPtr&) { return ++writes, true; });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failedAt, SentHistory::ReplayStep::kNone);
    EXPECT_EQ(result.heldBytes, 2300u);
    EXPECT_EQ(writes, 0);
}

TEST(SentHistoryTest, ReplayNamesTheWriteThatFailed) {
    const SentHistory history = ThreeEntries();
    auto failOn = [&history](uint32_t n, int failing) {
        int count = 0;
        return history.Replay(n, [&count, failing](const PacketPtr&) { return count++ != failing; }).failedAt;
    };
    EXPECT_EQ(failOn(1300, 0), SentHistory::ReplayStep::kFirstWhole);
    EXPECT_EQ(failOn(1200, 0), SentHistory::ReplayStep::kFirstPart);
    EXPECT_EQ(failOn(1200, 1), SentHistory::ReplayStep::kNewer);
}

TEST(SentHistoryTest, ReplayLeavesEntriesUnchanged) {
    const SentHistory history = ThreeEntries();
    history.Replay(700, [](const PacketPtr&) { return true; });
    std::vector<std::string> writes;
    history.Replay(2300, [&writes](const PacketPtr& block) { return writes.push_back(Describe(block)), true; });
    EXPECT_EQ(writes, (std::vector<std::string>{"a1000", "b500", "c800"}));
    EXPECT_EQ(history.Bytes(), 2300u);
}

struct DelayCase {
    uint32_t sinceConnectMs;
    uint32_t fails;
    uint32_t rapid;
    uint32_t seconds;
};

class ReconnectDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(ReconnectDelayTest, GrowsWithFailuresAndStopsAtThirtySecondsAfterConnectBegan) {
    const DelayCase& c = GetParam();
    EXPECT_EQ(zel::ZELProxySession::ReconnectDelaySeconds(c.sinceConnectMs, c.fails, c.rapid), c.seconds);
}

INSTANTIATE_TEST_SUITE_P(Schedule, ReconnectDelayTest,
                         ::testing::Values(DelayCase{10000, 0, 0, 5}, DelayCase{10000, 3, 0, 20},
                                           DelayCase{10000, 7, 0, 20}, DelayCase{10000, 0, 2, 15},
                                           DelayCase{1000, 5, 1, 29}, DelayCase{0, 9, 9, 30},
                                           DelayCase{29999, 0, 0, 1}, DelayCase{30000, 0, 0, 0},
                                           DelayCase{40000, 4, 4, 0}));

}  // namespace
