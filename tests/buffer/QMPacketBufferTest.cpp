/*
 * Checks a packet buffer with inline storage, 128 bytes of head room and 1920 bytes for payload.
 * Two modes steer it: tailWrite 1 appends at the tail and 0 prepends before the head, while
 * headRead 1 takes from the head and 0 from the end of the data. Most checks are rows of a table:
 * one parameterized test fills a fresh buffer, sets the modes, runs the row's operation and
 * compares the error, the remaining data and the head room. The plain tests after it cover the
 * initial state, the memory layout, a header put in front of a full payload, and MakePacket.
 */
#include "buffer/QMPacketBuffer.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zel::QMException;
using zel::QMPacketBuffer;
using zel::QMPacketView;
using zel::RecordDirection;
using Bytes = std::vector<uint8_t>;

// The live data is the half-open range from head to tail, copied out so it can be compared as a
// whole.
Bytes DataOf(const QMPacketBuffer& buf) { return Bytes(buf.head, buf.tail); }

// Values wrap after 255: Sequence(1920) ends with 127.
Bytes Sequence(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// A 12-byte message header, as the protocol declares its records. With
// `shortBy` its routine handles fewer bytes than it declares.
struct TestRecord {
    // The packed bytes, 1 + 1 + 2 + 8. sizeof would also count padding and shortBy, so the size is
    // declared by hand and must follow the fields below.
    static constexpr size_t kPackedSize = 12;
    uint8_t m_a = 0;
    uint8_t m_b = 0;
    uint16_t m_c = 0;
    uint64_t m_d = 0;
    bool shortBy = false;

    // One routine serves reading and writing, so the order of the calls is the byte order of the
    // record. With shortBy it handles 11 bytes of the declared 12.
    void Serialize(QMPacketView& view, RecordDirection direction) {
        zel::SerializeField(view, direction, m_a);
        if (!shortBy) zel::SerializeField(view, direction, m_b);
        zel::SerializeField(view, direction, m_c);
        zel::SerializeField(view, direction, m_d);
    }
};

// All twelve bytes differ, so a swapped or misplaced field shows in the comparison.
TestRecord SampleRecord() {
    TestRecord record;
    record.m_a = 0xA1;
    record.m_b = 0xB2;
    record.m_c = 0xC3C4;
    record.m_d = 0x0102030405060708ull;
    return record;
}

// The record as packed bytes, multi-byte fields with the high byte first: m_c gives C3 C4.
const Bytes kSampleRecordBytes = {0xA1, 0xB2, 0xC3, 0xC4, 1, 2, 3, 4, 5, 6, 7, 8};

void ExpectSampleRecord(const TestRecord& record) {
    EXPECT_EQ(record.m_a, 0xA1);
    EXPECT_EQ(record.m_b, 0xB2);
    EXPECT_EQ(record.m_c, 0xC3C4);
    EXPECT_EQ(record.m_d, 0x0102030405060708ull);
}

// Places the data of a fresh buffer so that it has exactly `headRoom` bytes of
// head room.
void MoveDataTo(QMPacketBuffer& buf, size_t headRoom) {
    // Empties the buffer as well, so a case that needs data appends it afterwards.
    buf.head = buf.tail = buf.begin + headRoom;
}

// One table row. The last two fields hold after a throw too: they show that the failing call left
// the buffer as it found it.
struct BufferCase {
    const char* name;
    Bytes initial;  // appended to a fresh buffer
    // The two modes are set after `initial` is appended.
    int32_t tailWrite;
    int32_t headRead;
    std::function<void(QMPacketBuffer&)> op;
    const char* error;  // message the op throws, or null
    Bytes expected;     // data afterwards
    size_t headRoom;    // head room afterwards
};

// Rows follow the field order of BufferCase. The expected head room is 128 plus the bytes taken
// from the head, minus those prepended, unless the operation moves the data first.
const std::vector<BufferCase>& Cases() {
    static const std::vector<BufferCase> cases = {
        {"FreshConsumeZero", {}, 1, 1, [](QMPacketBuffer& b) { EXPECT_TRUE(b.Consume(0)); }, nullptr, {}, 128},
        {"FreshConsumeOne", {}, 1, 1, [](QMPacketBuffer& b) { EXPECT_FALSE(b.Consume(1)); }, nullptr, {}, 128},
        {"ConsumeMovesHead", {1, 2, 3}, 1, 1, [](QMPacketBuffer& b) { EXPECT_TRUE(b.Consume(2)); }, nullptr, {3}, 130},
        {"AppendFullPayloadThenOneMore", {}, 1, 1,
         [](QMPacketBuffer& b) {
             // 1920 bytes fill the tail room exactly. The next byte is refused with false, whereas
             // a Write without room throws.
             const Bytes payload = Sequence(1920);
             EXPECT_TRUE(b.Append(payload.data(), payload.size()));
             const uint8_t extra = 0xEE;
             EXPECT_FALSE(b.Append(&extra, 1));
         },
         nullptr, Sequence(1920), 128},
        {"Write16WithOneByteTailRoom", Sequence(1919), 1, 1, [](QMPacketBuffer& b) { b.Write(uint16_t{0x1234}); },
         "tail space not enough!", Sequence(1919), 128},
        {"Prepend128BytesThen129th", {}, 0, 0,
         [](QMPacketBuffer& b) {
             // Each byte goes in front of the one before, so 128 of them use up the head room and
             // the data reads 127 down to 0. The 129th throws and leaves them in place.
             for (int i = 0; i < 128; ++i) b.Write(static_cast<uint8_t>(i));
             b.Write(uint8_t{0xFF});
         },
         "head space not enough!",
         [] {
             Bytes reversed;
             for (int i = 127; i >= 0; --i) reversed.push_back(static_cast<uint8_t>(i));
             return reversed;
         }(),
         0},
        {"PrependKeepsEachValueBigEndian", {0x78, 0x79}, 0, 0,
         [](QMPacketBuffer& b) { b.Write(uint16_t{0x1234}).Write(uint8_t{0xAB}); }, nullptr,
         {0xAB, 0x12, 0x34, 0x78, 0x79}, 125},
        {"Prepend16WithOneByteHeadRoom", {}, 0, 0,
         [](QMPacketBuffer& b) {
             // One byte of head room for a two-byte value: nothing is written, not even the half
             // that would fit.
             MoveDataTo(b, 1);
             b.Append("\x78", 1);
             b.Write(uint16_t{0x1234});
         },
         "head space not enough!", {0x78}, 1},
        {"ReadFromTailEnd", {1, 2, 3}, 1, 0,
         [](QMPacketBuffer& b) {
             uint8_t last = 0;
             uint16_t first = 0;
             // Takes 03 first, then 01 02. The bytes inside a value keep their order although the
             // reads run backwards, and the head stays at 128.
             b.Read(last).Read(first);
             EXPECT_EQ(last, 0x03);
             EXPECT_EQ(first, 0x0102);
         },
         nullptr, {}, 128},
        {"ReadFromHead", {1, 2, 3}, 1, 1,
         [](QMPacketBuffer& b) {
             uint16_t first = 0;
             b.Read(first);
             EXPECT_EQ(first, 0x0102);
         },
         nullptr, {3}, 130},
        {"Write64AtTail", {}, 1, 1, [](QMPacketBuffer& b) { b.Write(uint64_t{0x0102030405060708ull}); }, nullptr,
         {1, 2, 3, 4, 5, 6, 7, 8}, 128},
        {"Read64WithSevenBytes", Sequence(7), 1, 1,
         [](QMPacketBuffer& b) {
             uint64_t value = 0;
             b.Read(value);
         },
         "data size not enough!", Sequence(7), 128},
        {"Read8FromEmpty", {}, 1, 0,
         [](QMPacketBuffer& b) {
             uint8_t value = 0;
             b.Read(value);
         },
         "data size not enough!", {}, 128},
        {"Read64RoundTrip", {}, 1, 1,
         [](QMPacketBuffer& b) {
             // Written at the tail and read from the head. The emptied buffer does not rewind, so
             // the head room ends at 128 + 8 = 136.
             b.Write(uint64_t{0xFEDCBA9876543210ull});
             uint64_t value = 0;
             b.Read(value);
             EXPECT_EQ(value, 0xFEDCBA9876543210ull);
         },
         nullptr, {}, 136},
        {"WriteRecordPrependWithExactHeadRoom", {0x99}, 0, 0,
         [](QMPacketBuffer& b) {
             // Exactly the declared size of the record, so the write succeeds and leaves no head
             // room.
             MoveDataTo(b, 12);
             b.Append("\x99", 1);
             TestRecord record = SampleRecord();
             b.WriteRecord(record);
         },
         nullptr,
         [] {
             Bytes expected = kSampleRecordBytes;
             expected.push_back(0x99);
             return expected;
         }(),
         0},
        {"WriteRecordPrependWithElevenBytesHeadRoom", {}, 0, 0,
         [](QMPacketBuffer& b) {
             // One byte less than the record declares, so it is refused as a whole.
             MoveDataTo(b, 11);
             TestRecord record = SampleRecord();
             b.WriteRecord(record);
         },
         "head space not enough!", {}, 11},
        {"WriteRecordPrependShortRoutine", {0x42}, 0, 0,
         [](QMPacketBuffer& b) {
             TestRecord record = SampleRecord();
             // The routine yields 11 bytes where 12 are declared. The mismatch throws, and neither
             // the data nor the head room changes.
             record.shortBy = true;
             b.WriteRecord(record);
         },
         "sizeof is not euqual to packserialize size.", {0x42}, 128},
        {"WriteRecordAppendsInPlace", {0x42}, 1, 1,
         [](QMPacketBuffer& b) {
             TestRecord record = SampleRecord();
             b.WriteRecord(record);
         },
         nullptr,
         [] {
             Bytes expected{0x42};
             expected.insert(expected.end(), kSampleRecordBytes.begin(), kSampleRecordBytes.end());
             return expected;
         }(),
         128},
        {"WriteRecordInPlaceStopsAtFieldThatDoesNotFit", Sequence(1915), 1, 1,
         [](QMPacketBuffer& b) {
             // With 1915 bytes used, 5 are free: m_a, m_b and m_c take 4, and m_d needs 8 with 1
             // left. Unlike the prepending mode, this one does not throw and keeps the fields
             // already written.
             TestRecord record = SampleRecord();
             b.WriteRecord(record);
         },
         nullptr,
         [] {
             Bytes expected = Sequence(1915);
             expected.insert(expected.end(), {0xA1, 0xB2, 0xC3, 0xC4});
             return expected;
         }(),
         128},
        {"ReadRecordFromEndOfData", [] {
             // The two leading bytes stay behind, which shows that the record was taken from the
             // end.
             Bytes data{0x11, 0x22};
             data.insert(data.end(), kSampleRecordBytes.begin(), kSampleRecordBytes.end());
             return data;
         }(),
         1, 0,
         [](QMPacketBuffer& b) {
             TestRecord record;
             b.ReadRecord(record);
             ExpectSampleRecord(record);
         },
         nullptr, {0x11, 0x22}, 128},
        {"ReadRecordFromEndWithTooLittleData", Sequence(11), 1, 0,
         [](QMPacketBuffer& b) {
             TestRecord record;
             b.ReadRecord(record);
         },
         "data size not enough!", Sequence(11), 128},
        {"ReadRecordFromEndShortRoutine", Sequence(12), 1, 0,
         [](QMPacketBuffer& b) {
             TestRecord record;
             // Reading from the end checks the declared size too: 11 of 12 bytes handled throws,
             // and the data stays complete.
             record.shortBy = true;
             b.ReadRecord(record);
         },
         "sizeof is not euqual to packserialize size.", Sequence(12), 128},
        {"ReadRecordFromHead", [] {
             Bytes data = kSampleRecordBytes;
             data.push_back(0x33);
             return data;
         }(),
         1, 1,
         [](QMPacketBuffer& b) {
             TestRecord record;
             b.ReadRecord(record);
             ExpectSampleRecord(record);
         },
         nullptr, {0x33}, 140},
        {"ReadRecordInPlaceStopsAtMissingField", {0xA1, 0xB2, 0xC3, 0xC4, 1, 2}, 1, 1,
         [](QMPacketBuffer& b) {
             // Six bytes cover m_a, m_b and m_c; m_d would need 8 but 2 are left, so it keeps its
             // initial 0. No exception reports this, and the 4 bytes read stay consumed: the head
             // room is 128 + 4 = 132.
             TestRecord record;
             b.ReadRecord(record);
             EXPECT_EQ(record.m_c, 0xC3C4);
             EXPECT_EQ(record.m_d, 0u);
         },
         nullptr, {1, 2}, 132},
    };
    return cases;
}

// Found by the test framework when it prints a parameter; without it a failing row would be shown
// as raw bytes.
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class BufferEdgeCase : public ::testing::TestWithParam<BufferCase> {};

TEST_P(BufferEdgeCase, BehavesAsListed) {
    const BufferCase& c = GetParam();
    QMPacketBuffer buf;
    // Runs in the default modes. For an empty `initial` the pointer may be null, and appending
    // zero bytes must still succeed.
    ASSERT_TRUE(buf.Append(c.initial.data(), c.initial.size()));
    buf.tailWrite = c.tailWrite;
    buf.headRead = c.headRead;
    try {
        c.op(buf);
        // Reached only when the operation returned, so a row that expects an error fails here.
        EXPECT_EQ(c.error, nullptr) << "nothing thrown";
    } catch (const QMException& error) {
        // Fatal, so that the comparison below does not get a null text.
        ASSERT_NE(c.error, nullptr) << "unexpected throw: " << error.message;
        EXPECT_EQ(error.message, c.error);
        EXPECT_EQ(error.code, -1);
    }
    // Checked after a normal return and after a throw alike.
    EXPECT_EQ(DataOf(buf), c.expected);
    EXPECT_EQ(buf.HeadRoom(), c.headRoom);
    // The operations move only head and tail; the bounds of the storage stay fixed.
    EXPECT_EQ(buf.begin, buf.storage);
    EXPECT_EQ(buf.end, buf.storage + QMPacketBuffer::kStorageSize);
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BufferEdgeCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

TEST(QMPacketBufferTest, FreshBufferHasHeadRoomAndPayloadRoom) {
    QMPacketBuffer buf;
    EXPECT_EQ(buf.Size(), 0u);
    EXPECT_EQ(buf.HeadRoom(), 128u);
    EXPECT_EQ(buf.TailRoom(), 1920u);
    EXPECT_EQ(buf.tailWrite, 1);
    EXPECT_EQ(buf.headRead, 1);
}

TEST(QMPacketBufferTest, StorageIsInlineInOneObject) {
    QMPacketBuffer buf;
    const auto* first = reinterpret_cast<const uint8_t*>(&buf);
    EXPECT_GE(buf.begin, first);
    EXPECT_LE(buf.end, first + sizeof(QMPacketBuffer));
    // Leaves no room for a separate allocation's pointer or for padding: the object is the view
    // plus its storage.
    EXPECT_EQ(sizeof(QMPacketBuffer), sizeof(QMPacketView) + QMPacketBuffer::kStorageSize);
}

TEST(QMPacketBufferTest, HeaderPrependedInFrontOfPayloadInPlace) {
    QMPacketBuffer buf;
    const Bytes payload = Sequence(1920);
    ASSERT_TRUE(buf.Append(payload.data(), payload.size()));
    uint8_t* const payloadAt = buf.head;
    // Switched only now, between payload and header, as a sender would. The payload fills the tail
    // room, so the header can only go in front.
    buf.tailWrite = 0;
    buf.headRead = 0;
    TestRecord record = SampleRecord();
    buf.WriteRecord(record);
    // The head moved back by exactly 12 bytes and the payload stayed where it was, so prepending
    // copies nothing.
    EXPECT_EQ(buf.head + TestRecord::kPackedSize, payloadAt);
    EXPECT_EQ(Bytes(buf.head, buf.head + TestRecord::kPackedSize), kSampleRecordBytes);
    EXPECT_EQ(Bytes(payloadAt, buf.tail), payload);
}

// The copy starts behind the full head room, so a header can still be prepended to it.
TEST(QMPacketBufferTest, MakePacketCopiesBytes) {
    const Bytes bytes = Sequence(300);
    zel::PacketPtr packet = zel::MakePacket(bytes.data(), bytes.size());
    EXPECT_EQ(DataOf(*packet), bytes);
    EXPECT_EQ(packet->HeadRoom(), 128u);
}

}  // namespace
