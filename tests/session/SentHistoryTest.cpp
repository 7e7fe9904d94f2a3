/*
 * Records packets into a SentHistory and checks what it keeps, what it drops at its limit and what
 * Replay hands to a write callback. Replay takes a count of newest bytes and passes them on oldest
 * first; its result tells success, the step that failed and the bytes held from the start of the
 * first entry used. Letter fills or a recorded stream let the tests trace each resent byte to its
 * entry. The memory tests compare allocation totals around the recording, and the last table
 * covers the reconnect delay of ZELProxySession.
 */
#include "service/proxy/SentHistory.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/proxy/ZELProxySession.h"
#include "support/AllocatedBytes.h"
#include "support/Payload.h"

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
    // Only 1000 bytes too many, yet the whole oldest entry goes: 307200 + 1000 - 1920 = 306280
    // bytes stay. Dropped and held bytes together still make the total, 1920 + 306280 = 308200.
    ASSERT_TRUE(history.Record(Block(1000, 'y')));
    EXPECT_EQ(history.DroppedBytes(), 1920u);
    EXPECT_EQ(history.Bytes(), 159u * 1920u + 1000u);
    EXPECT_LE(history.Bytes(), SentHistory::kHistoryLimit);
    EXPECT_EQ(history.TotalBytes(), 160u * 1920u + 1000u);
}

TEST(SentHistoryTest, ResumeRangeIsDroppedToTotal) {
    SentHistory history;
    for (int i = 0; i < 200; ++i) history.Record(Block(1920, 'x'));
    // 200 blocks of 1920 are 384000 bytes, 76800 over the limit, so 40 blocks are gone. Positions
    // 76800 to 384000 can be resumed, both ends included: at the total there is simply nothing
    // left to resend.
    const uint64_t dropped = history.DroppedBytes();
    ASSERT_GT(dropped, 0u);
    EXPECT_FALSE(history.CanResume(dropped - 1));
    EXPECT_TRUE(history.CanResume(dropped));
    EXPECT_TRUE(history.CanResume(history.TotalBytes()));
    EXPECT_FALSE(history.CanResume(history.TotalBytes() + 1));
}

struct ReplayCase {
    // Count of newest bytes to replay. Of the 2300 held, 1301 reaches through "ccc.." (800) and
    // "bbb.." (500) to the last byte of "aaa..".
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
    // One byte more than the 2300 held. The shortage is found before the first write, so no step
    // is named and the callback is not called.
    const auto result = history.Replay(2301, [&writes](const PacketPtr&) { return ++writes, true; });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failedAt, SentHistory::ReplayStep::kNone);
    EXPECT_EQ(result.heldBytes, 2300u);
    EXPECT_EQ(writes, 0);
}

TEST(SentHistoryTest, ReplayNamesTheWriteThatFailed) {
    const SentHistory history = ThreeEntries();
    // Replays n bytes with the write numbered failing, counted from 0, returning false, and gives
    // the step reported for it.
    auto failOn = [&history](uint32_t n, int failing) {
        int count = 0;
        return history.Replay(n, [&count, failing](const PacketPtr&) { return count++ != failing; }).failedAt;
    };
    // 1300 starts exactly at the "bbb.." entry, so its first write is a whole entry. 1200 starts
    // 100 bytes into it, so the first write is a part of 400 bytes and the next one, "ccc..",
    // counts as newer.
    EXPECT_EQ(failOn(1300, 0), SentHistory::ReplayStep::kFirstWhole);
    EXPECT_EQ(failOn(1200, 0), SentHistory::ReplayStep::kFirstPart);
    EXPECT_EQ(failOn(1200, 1), SentHistory::ReplayStep::kNewer);
}

TEST(SentHistoryTest, ReplayLeavesEntriesUnchanged) {
    const SentHistory history = ThreeEntries();
    // This replay starts 100 bytes into the newest entry; the full replay after it must still give
    // all 800 bytes of that entry.
    history.Replay(700, [](const PacketPtr&) { return true; });
    std::vector<std::string> writes;
    history.Replay(2300, [&writes](const PacketPtr& block) { return writes.push_back(Describe(block)), true; });
    EXPECT_EQ(writes, (std::vector<std::string>{"a1000", "b500", "c800"}));
    EXPECT_EQ(history.Bytes(), 2300u);
}

// One entry per size, each filled with its own letter ('a', 'b', ...).
SentHistory EntriesOf(const std::vector<size_t>& sizes) {
    SentHistory history;
    char fill = 'a';
    // The letter moves on with each entry, so a write's runs show which entries it joined.
    for (size_t size : sizes) history.Record(Block(size, fill++));
    return history;
}

// Each write as the runs of letters it holds: "a1b500" is one byte of 'a'
// then 500 of 'b'.
std::string Runs(const PacketPtr& packet) {
    const std::string text = Text(packet);
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && text[j] == text[i]) ++j;
        // From i to j is one run of equal letters; the next run starts at j.
        out += text[i] + std::to_string(j - i);
        i = j;
    }
    return out;
}

// The sizes are recorded in order as 'a', 'b' and so on, then the newest n bytes are replayed and
// each write is compared in the form Runs gives.
struct GatherCase {
    const char* name;
    std::vector<size_t> sizes;
    uint32_t n;
    std::vector<std::string> writes;
};

class SentHistoryGatherTest : public ::testing::TestWithParam<GatherCase> {};

// Short entries are resent gathered into shared writes of at most a block's
// payload room; entries of kGatherBelow bytes or more keep a write of their own.
TEST_P(SentHistoryGatherTest, ShortEntriesShareWrites) {
    const SentHistory history = EntriesOf(GetParam().sizes);
    std::vector<std::string> writes;
    const auto result = history.Replay(GetParam().n, [&writes](const PacketPtr& block) {
        EXPECT_LE(block->Size(), zel::QMPacketBuffer::kPayloadRoom);
        return writes.push_back(Runs(block)), true;
    });
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(writes, GetParam().writes);
}

// The shortest entry that keeps a write of its own; one byte less may still be gathered.
constexpr size_t kLong = SentHistory::kGatherBelow;

// Gathering does not split an entry to fill a write: seven entries of 250 make 1750 bytes and an
// eighth would not fit the payload room, so "h" opens the second write. A long entry closes the
// run before it, and the short ones after it start a new write, which keeps the bytes in order.
INSTANTIATE_TEST_SUITE_P(
    Cases, SentHistoryGatherTest,
    ::testing::Values(GatherCase{"ShortRun", {1, 2, 3}, 6, {"a1b2c3"}},
                      GatherCase{"InsideAShortEntry", {1, 2, 3}, 4, {"b1c3"}},
                      GatherCase{"LongBreaksTheRun", {1, 1, kLong, 1, 1}, kLong + 4, {"a1b1", "c256", "d1e1"}},
                      GatherCase{"RunFillsAWrite", std::vector<size_t>(9, 250), 2250, {"a250b250c250d250e250f250g250",
                                                                                        "h250i250"}},
                      GatherCase{"JustBelowLong", {kLong - 1, kLong - 1}, 2 * (kLong - 1), {"a255b255"}}),
    [](const ::testing::TestParamInfo<GatherCase>& info) { return std::string(info.param.name); });

// A client that writes one byte at a time fills the history with 307200
// entries of one byte: they must cost about what their bytes do, and all
// come back, in order, in few writes.
TEST(SentHistoryTest, OneByteEntriesHoldAboutTheirBytes) {
    // Recorded beyond the limit. With entries of one byte, each extra record pushes out exactly
    // one old byte, so the dropped count must equal this number.
    constexpr uint32_t kDroppedOnes = 1000;
    // Taken before the history exists, so the growth includes all storage it still holds after
    // recording.
    const size_t before = zeltest::AllocatedBytes();
    SentHistory history;
    for (uint32_t i = 0; i < SentHistory::kHistoryLimit + kDroppedOnes; ++i) {
        // The values repeat every 251 bytes, which is no power of two, so bytes shifted by a round
        // storage size would not match the pattern.
        const uint8_t byte = static_cast<uint8_t>(i % 251);
        ASSERT_TRUE(history.Record(zel::MakePacket(&byte, 1)));
    }
    const size_t grown = zeltest::AllocatedBytes() - before;
    std::cout << "history of " << history.Bytes() << " one-byte entries: " << grown << " bytes allocated\n";
    // About the bytes held (one block each would be some 650 MB); the
    // sanitizers' allocators count some bookkeeping of their own.
    EXPECT_LE(grown, SentHistory::kHistoryLimit + SentHistory::kHistoryLimit / 2);
    EXPECT_EQ(history.Bytes(), SentHistory::kHistoryLimit);
    EXPECT_EQ(history.DroppedBytes(), kDroppedOnes);

    std::string resent;
    size_t writes = 0;
    ASSERT_TRUE(history.Replay(SentHistory::kHistoryLimit, [&](const PacketPtr& block) {
        resent += Text(block);
        return ++writes, true;
    }).ok);
    ASSERT_EQ(resent.size(), SentHistory::kHistoryLimit);
    for (uint32_t i = 0; i < resent.size(); ++i) {
        // The first 1000 bytes were dropped, so resent byte i was recorded as number i + 1000:
        // byte 0 must be 1000 % 251 = 247.
        ASSERT_EQ(static_cast<uint8_t>(resent[i]), (i + kDroppedOnes) % 251) << "byte " << i;
    }
    // Full writes plus one for the remainder. Sending each entry alone would take 307200 writes.
    EXPECT_LE(writes, SentHistory::kHistoryLimit / zel::QMPacketBuffer::kPayloadRoom + 1);
}

TEST(SentHistoryTest, FailedGatheredWriteNamesItsStep) {
    // One long entry of 256 bytes followed by three of one byte, 259 in all.
    const SentHistory history = EntriesOf({kLong, 1, 1, 1});
    auto failOn = [&history](uint32_t n, int failing) {
        int count = 0;
        return history.Replay(n, [&count, failing](const PacketPtr&) { return count++ != failing; });
    };
    // The three short entries go out as one gathered write. Since the replay starts at an entry's
    // first byte, a failure there is named as a whole first entry, and so it is with two of them.
    EXPECT_EQ(failOn(3, 0).failedAt, SentHistory::ReplayStep::kFirstWhole);
    EXPECT_EQ(failOn(2, 0).failedAt, SentHistory::ReplayStep::kFirstWhole);
    // 258 bytes start one byte into the long entry, so the first write is its last 255 bytes and
    // the gathered short ones follow as the newer write. The held count runs from the start of
    // that long entry, hence 259 and not 258.
    EXPECT_EQ(failOn(kLong + 2, 0).failedAt, SentHistory::ReplayStep::kFirstPart);
    EXPECT_EQ(failOn(kLong + 2, 1).failedAt, SentHistory::ReplayStep::kNewer);
    EXPECT_EQ(failOn(kLong + 2, 1).heldBytes, kLong + 3);
}

TEST(SentHistoryTest, ReplayOfNothingWritesNothing) {
    const SentHistory history = ThreeEntries();
    int writes = 0;
    // Zero bytes is a success, unlike asking for too many, though neither calls the callback.
    EXPECT_TRUE(history.Replay(0, [&writes](const PacketPtr&) { return ++writes, true; }).ok);
    EXPECT_EQ(writes, 0);
}

// Full blocks are what bulk traffic writes: the history shares them with
// the writer instead of copying every byte sent.
TEST(SentHistoryTest, FullBlocksAreKeptWithoutACopy) {
    // Just as many full blocks as fit under the limit, so none is dropped and the replay can be
    // compared with everything written.
    constexpr size_t kBlocks = SentHistory::kHistoryLimit / zel::QMPacketBuffer::kPayloadRoom;
    std::vector<PacketPtr> written;
    for (size_t i = 0; i < kBlocks; ++i) written.push_back(Block(zel::QMPacketBuffer::kPayloadRoom, 'a' + i % 26));
    // The blocks are already allocated here, so the growth measures only what the history adds to
    // them.
    const size_t before = zeltest::AllocatedBytes();
    SentHistory history;
    for (const PacketPtr& block : written) ASSERT_TRUE(history.Record(block));
    const size_t grown = zeltest::AllocatedBytes() - before;
    std::cout << "history of " << history.Bytes() << " bytes in full blocks: " << grown << " bytes allocated\n";
    // A copy would take at least the bytes themselves.
    EXPECT_LT(grown, history.Bytes() / 8);
    std::string resent;
    ASSERT_TRUE(history.Replay(history.Bytes(), [&](const PacketPtr& block) {
        resent += Text(block);
        return true;
    }).ok);
    std::string sent;
    // Shared blocks must still give the bytes in the order they were written.
    for (const PacketPtr& block : written) sent += Text(block);
    EXPECT_EQ(resent, sent);
}

// Entries of every size, kept blocks and packed runs interleaved, the
// oldest dropped across both: every replay gives exactly the newest bytes
// and names what the history supplies from the start of their first entry.
TEST(SentHistoryTest, MixedEntriesReplayTheNewestBytesFromAnyPoint) {
    const uint64_t seed = zeltest::Payload::SeedForTest();
    zeltest::Payload random(seed);
    SentHistory history;
    std::string stream;              // everything recorded
    std::vector<size_t> entryStarts; // where each entry begins in stream
    // Twice the limit is recorded, so at least half of the stream has been dropped by the end and
    // replays start from a history that has wrapped past its oldest entries.
    while (stream.size() < 2 * SentHistory::kHistoryLimit) {
        // Mostly short or full entries, as chatty and bulk clients write.
        const uint64_t kind = random.Between(0, 3);
        // Kinds 0 and 1 stay below kKeepBlockFrom and the others start at it, so entries from both
        // sides of that size are mixed.
        const size_t size = kind == 0   ? random.Between(1, 8)
                            : kind == 1 ? random.Between(9, SentHistory::kKeepBlockFrom - 1)
                                        : random.Between(SentHistory::kKeepBlockFrom, zel::QMPacketBuffer::kPayloadRoom);
        const std::string bytes = random.Bytes(size);
        entryStarts.push_back(stream.size());
        stream += bytes;
        ASSERT_TRUE(history.Record(zel::MakePacket(bytes.data(), bytes.size())));
    }
    ASSERT_EQ(history.TotalBytes(), stream.size());
    ASSERT_GT(history.DroppedBytes(), 0u);
    for (int trial = 0; trial < 200; ++trial) {
        // Never more than is held, so each replay must succeed.
        const uint32_t n = static_cast<uint32_t>(random.Between(1, history.Bytes()));
        std::string resent;
        const auto result = history.Replay(n, [&](const PacketPtr& block) {
            EXPECT_LE(block->Size(), zel::QMPacketBuffer::kPayloadRoom);
            resent += Text(block);
            return true;
        });
        ASSERT_TRUE(result.ok) << "seed " << seed << " n " << n;
        ASSERT_EQ(resent, stream.substr(stream.size() - n)) << "seed " << seed << " n " << n;
        // Offset in the stream of the first byte to resend.
        const size_t firstLacking = stream.size() - n;
        // upper_bound finds the first entry that starts after that byte, so the one before it
        // holds the byte. With starts 0, 1000 and 1500 and offset 1600 this gives 1500. The first
        // start is 0, so there is always one before.
        const size_t entryStart = *(std::upper_bound(entryStarts.begin(), entryStarts.end(), firstLacking) - 1);
        EXPECT_EQ(result.heldBytes, stream.size() - entryStart) << "seed " << seed << " n " << n;
    }
}

TEST(SentHistoryTest, ClearLetsGoOfTheStorage) {
    SentHistory history = ThreeEntries();
    EXPECT_GT(history.HeldMemory(), 0u);
    history.Clear();
    EXPECT_EQ(history.HeldMemory(), 0u);
    EXPECT_EQ(history.Bytes(), 0u);
}

// Milliseconds since the connect began, the two counts passed to ReconnectDelaySeconds, and the
// delay expected in seconds.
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

// With both counts at 0 the delay is 5 s, and a rapid count of 2 makes it 15. The delay is cut to
// what remains of 30 s: after 1000 ms at most 29, after 10000 ms at most 20. At 29999 ms it is
// still 1, and from 30000 ms on it is 0 whatever the counts.
INSTANTIATE_TEST_SUITE_P(Schedule, ReconnectDelayTest,
                         ::testing::Values(DelayCase{10000, 0, 0, 5}, DelayCase{10000, 3, 0, 20},
                                           DelayCase{10000, 7, 0, 20}, DelayCase{10000, 0, 2, 15},
                                           DelayCase{1000, 5, 1, 29}, DelayCase{0, 9, 9, 30},
                                           DelayCase{29999, 0, 0, 1}, DelayCase{30000, 0, 0, 0},
                                           DelayCase{40000, 4, 4, 0}));

}  // namespace
