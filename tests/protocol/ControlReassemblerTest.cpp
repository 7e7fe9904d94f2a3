#include "service/proxy/ControlReassembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/proxy/ProxyChunkReader.h"
#include "service/proxy/ProxyRecords.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = zel::ProxyChunkKind;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Header(uint16_t type, uint16_t length) {
    return Concat({Text("KX_PROXY"), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                                      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}});
}

// A message of a type the session skips, an init-ack (identity "sid",
// received count 7), then relayed data.
Bytes Stream() {
    const Bytes ackBody = Concat({{0, 0, 0, 0, 0, 0, 0, 0, 7, 0}, {0, 3}, Text("sid")});
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    return Concat({Header(7, 4), Text("abcd"), Header(zel::kProxyMsgInitAck, static_cast<uint16_t>(ackBody.size())),
                   ackBody, data});
}
constexpr size_t kDataBytes = 100;
constexpr size_t kAckStart = 16;  // after the skipped message

struct Outcome {
    int acks = 0;
    std::string identity;
    uint64_t byteReceived = 0;
    Bytes dataAfterAck;
    int partials = 0;
    int skipped = 0;
};

// Reads as the session does while it awaits the init-ack: a message cut off
// at the end of a read is held and joined with the next read.
class Receiver {
public:
    // A read is never empty.
    void Receive(const Bytes& bytes) {
        if (bytes.empty()) return;
        zel::PacketPtr next = zel::MakePacket(bytes.data(), bytes.size());
        for (int guard = 0; next && held_.Holding() && guard < 100; ++guard) Read(held_.Join(next));
        if (next) Read(next);
    }
    Outcome outcome;

private:
    void Read(const zel::PacketPtr& chunk) {
        zel::ProxyChunkReader reader(chunk);
        zel::ProxyChunkEvent event;
        for (int guard = 0; guard < 100 && reader.Next(event, outcome.acks == 0); ++guard) {
            switch (event.kind) {
                case Kind::kIncomplete:
                    held_.Hold(event.packet);
                    return;
                case Kind::kPartial:
                    ++outcome.partials;
                    return;
                case Kind::kInitAck:
                    ++outcome.acks;
                    ASSERT_TRUE(event.initAck.has_value());
                    outcome.identity = event.initAck->sessionId;
                    outcome.byteReceived = event.initAck->byteReceived;
                    break;
                case Kind::kSkipped:
                    ++outcome.skipped;
                    break;
                case Kind::kData:
                    if (outcome.acks > 0) {
                        outcome.dataAfterAck.insert(outcome.dataAfterAck.end(), event.packet->head,
                                                    event.packet->tail);
                    }
                    break;
                case Kind::kClose:
                case Kind::kSlice:
                    ADD_FAILURE() << "unexpected event " << static_cast<int>(event.kind);
                    return;
            }
        }
    }
    zel::ControlReassembler held_;
};

void ExpectWhole(const Outcome& outcome, const std::string& where) {
    const Bytes stream = Stream();
    EXPECT_EQ(outcome.acks, 1) << where;
    EXPECT_EQ(outcome.skipped, 1) << where;
    EXPECT_EQ(outcome.partials, 0) << where;
    EXPECT_EQ(outcome.identity, "sid") << where;
    EXPECT_EQ(outcome.byteReceived, 7u) << where;
    EXPECT_EQ(outcome.dataAfterAck, Bytes(stream.end() - kDataBytes, stream.end())) << where;
}

// Wherever TCP cuts the stream, once or twice, the messages and the data
// come out as from one read.
TEST(ControlReassembler, EveryCutGivesTheSameMessagesAndData) {
    const Bytes stream = Stream();
    const size_t controlEnd = stream.size() - kDataBytes + 1;
    for (size_t first = 0; first <= stream.size(); ++first) {
        for (size_t second = first; second <= (first < controlEnd ? stream.size() : first); ++second) {
            Receiver receiver;
            receiver.Receive(Bytes(stream.begin(), stream.begin() + first));
            receiver.Receive(Bytes(stream.begin() + first, stream.begin() + second));
            receiver.Receive(Bytes(stream.begin() + second, stream.end()));
            ExpectWhole(receiver.outcome, "cuts at " + std::to_string(first) + " and " + std::to_string(second));
            if (HasFailure()) return;
        }
    }
}

// A header announcing more than one buffer holds can never be joined: it
// is judged at once, as a partial message.
TEST(ControlReassembler, MessageLongerThanABufferIsPartialAtOnce) {
    const uint16_t tooLong = static_cast<uint16_t>(zel::QMPacketBuffer::kPayloadRoom - zel::ProxyMsgHeader::kPackedSize + 1);
    const uint16_t longest = static_cast<uint16_t>(tooLong - 1);
    for (const auto& [length, kind] : {std::pair<uint16_t, Kind>{tooLong, Kind::kPartial}, {longest, Kind::kIncomplete}}) {
        const Bytes chunk = Concat({Header(zel::kProxyMsgInitAck, length), Bytes(20, 'x')});
        zel::ProxyChunkReader reader(zel::MakePacket(chunk.data(), chunk.size()));
        zel::ProxyChunkEvent event;
        ASSERT_TRUE(reader.Next(event, true));
        EXPECT_EQ(event.kind, kind) << "length " << length;
        if (kind == Kind::kIncomplete) {
            ASSERT_TRUE(event.packet);
            EXPECT_EQ(Bytes(event.packet->head, event.packet->tail), chunk);
        }
    }
}

// Without being asked, the reader judges as before: a piece of a header is
// a slice followed by data, a short body is partial.
TEST(ControlReassembler, IncompleteOnlyWhenAsked) {
    const Bytes stream = Stream();
    for (size_t cut : {size_t{5}, size_t{20}}) {
        const auto ack = stream.begin() + static_cast<std::ptrdiff_t>(kAckStart);
        const Bytes piece(ack, ack + static_cast<std::ptrdiff_t>(cut));
        zel::ProxyChunkReader reader(zel::MakePacket(piece.data(), piece.size()));
        zel::ProxyChunkEvent event;
        ASSERT_TRUE(reader.Next(event));
        EXPECT_EQ(event.kind, cut < zel::ProxyMsgHeader::kPackedSize ? Kind::kSlice : Kind::kPartial) << cut;
    }
}

// The joined buffer takes only what fits; the rest stays in the read.
TEST(ControlReassembler, JoinTakesWhatFitsAndLeavesTheRest) {
    zel::ControlReassembler held;
    const Bytes start = Header(zel::kProxyMsgInitAck, 100);
    held.Hold(zel::MakePacket(start.data(), start.size()));
    const Bytes more(zel::QMPacketBuffer::kPayloadRoom, 'm');
    zel::PacketPtr next = zel::MakePacket(more.data(), more.size());
    const zel::PacketPtr joined = held.Join(next);
    EXPECT_FALSE(held.Holding());
    EXPECT_EQ(joined->Size(), zel::QMPacketBuffer::kPayloadRoom);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Size(), start.size());
    zel::PacketPtr last = zel::MakePacket(more.data(), 1);
    held.Hold(zel::MakePacket(start.data(), 3));
    EXPECT_EQ(held.Join(last)->Size(), 4u);
    EXPECT_FALSE(last) << "an emptied read is let go";
}

}  // namespace
