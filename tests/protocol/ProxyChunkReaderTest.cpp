#include "service/proxy/ProxyChunkReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/proxy/ControlReassembler.h"
#include "service/proxy/ProxyRecords.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = zel::ProxyChunkKind;
using zel::ProxyChunkEvent;
using zel::ProxyChunkReader;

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

// An init-ack with identity "sid" and a received count of 7.
Bytes InitAckMessage() {
    const Bytes body = Concat({{0, 0, 0, 0, 0, 0, 0, 0, 7, 0}, {0, 3}, Text("sid")});
    return Concat({Header(zel::kProxyMsgInitAck, static_cast<uint16_t>(body.size())), body});
}

Bytes Data(size_t length) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    return data;
}

std::vector<ProxyChunkEvent> ReadAll(const Bytes& chunk) {
    ProxyChunkReader reader(zel::MakePacket(chunk.data(), chunk.size()));
    std::vector<ProxyChunkEvent> events;
    ProxyChunkEvent event;
    for (int guard = 0; guard < 100 && reader.Next(event); ++guard) events.push_back(event);
    return events;
}

std::vector<Kind> Kinds(const std::vector<ProxyChunkEvent>& events) {
    std::vector<Kind> kinds;
    for (const ProxyChunkEvent& event : events) kinds.push_back(event.kind);
    return kinds;
}

Bytes Content(const zel::PacketPtr& packet) { return Bytes(packet->head, packet->tail); }

TEST(ProxyChunkReader, InitAckThenDataInOneChunk) {
    const auto events = ReadAll(Concat({InitAckMessage(), Data(100)}));
    ASSERT_EQ(Kinds(events), (std::vector<Kind>{Kind::kInitAck, Kind::kData}));
    ASSERT_TRUE(events[0].initAck);
    EXPECT_EQ(events[0].initAck->sessionId, "sid");
    EXPECT_EQ(events[0].initAck->byteReceived, 7u);
    EXPECT_EQ(events[0].msgType, zel::kProxyMsgInitAck);
    EXPECT_EQ(Content(events[0].packet).size(), 15u) << "the body alone";
    EXPECT_EQ(Content(events[1].packet), Data(100));
    EXPECT_NE(events[1].packet, events[0].packet);
}

TEST(ProxyChunkReader, PlainDataIsTheChunkItself) {
    const Bytes data = Data(1920);
    zel::PacketPtr chunk = zel::MakePacket(data.data(), data.size());
    ProxyChunkReader reader(chunk);
    ProxyChunkEvent event;
    ASSERT_TRUE(reader.Next(event));
    EXPECT_EQ(event.kind, Kind::kData);
    EXPECT_EQ(event.packet, chunk);
    EXPECT_EQ(Content(event.packet), data);
    EXPECT_FALSE(reader.Next(event));
}

TEST(ProxyChunkReader, ShortHeaderedChunkIsPartialAndKeepsNothing) {
    const Bytes chunk = Concat({Header(zel::kProxyMsgInitAck, 20), Data(19)});
    const auto events = ReadAll(chunk);
    ASSERT_EQ(Kinds(events), (std::vector<Kind>{Kind::kPartial}));
    EXPECT_FALSE(events[0].packet);
    EXPECT_EQ(Kinds(ReadAll(Concat({InitAckMessage(), Header(7, 1)}))), (std::vector<Kind>{Kind::kInitAck, Kind::kPartial}));
}

struct SliceCase {
    const char* name;
    Bytes chunk;
    std::vector<Kind> kinds;
};

TEST(ProxyChunkReader, SlicesAndLookalikes) {
    const Bytes header = Header(2, 0);
    const SliceCase cases[] = {
        {"KX_PR", Text("KX_PR"), {Kind::kSlice, Kind::kData}},
        {"empty chunk", {}, {Kind::kSlice, Kind::kData}},
        {"magic alone", Text("KX_PROXY"), {Kind::kSlice, Kind::kData}},
        {"11 bytes of header", Bytes(header.begin(), header.end() - 1), {Kind::kSlice, Kind::kData}},
        {"short, not magic", Text("KX_PQ"), {Kind::kData}},
        {"12 bytes, not magic", Concat({Text("KX_PROXz"), {0, 2, 0, 0}}), {Kind::kData}},
        {"long chunk with magic later", Concat({Data(3), Header(2, 0)}), {Kind::kData}},
    };
    for (const SliceCase& c : cases) {
        const auto events = ReadAll(c.chunk);
        EXPECT_EQ(Kinds(events), c.kinds) << c.name;
        EXPECT_EQ(Content(events.back().packet), c.chunk) << c.name;
    }
}

TEST(ProxyChunkReader, CloseTakesTheRestWhateverItsLengthSays) {
    const auto events = ReadAll(Concat({Header(zel::kProxyMsgClose, 0), {0, 5}, Text("bye!!"), InitAckMessage()}));
    ASSERT_EQ(Kinds(events), (std::vector<Kind>{Kind::kClose}));
    ASSERT_TRUE(events[0].closeReason);
    EXPECT_EQ(*events[0].closeReason, "bye!!");

    const auto bare = ReadAll(Header(zel::kProxyMsgClose, 0));
    ASSERT_EQ(Kinds(bare), (std::vector<Kind>{Kind::kClose}));
    EXPECT_FALSE(bare[0].closeReason) << "a body under 2 bytes is ignored";
}

TEST(ProxyChunkReader, UnknownTypesAreSkippedWithTheirBody) {
    const auto events = ReadAll(Concat({Header(7, 3), Text("abc"), Header(zel::kProxyMsgInit, 0), InitAckMessage(), Text("KX")}));
    ASSERT_EQ(Kinds(events), (std::vector<Kind>{Kind::kSkipped, Kind::kSkipped, Kind::kInitAck, Kind::kSlice, Kind::kData}));
    EXPECT_EQ(events[0].msgType, 7);
    EXPECT_EQ(Content(events[0].packet), Text("abc"));
    EXPECT_EQ(events[1].msgType, zel::kProxyMsgInit);
    EXPECT_EQ(Content(events[4].packet), Text("KX"));
}

TEST(ProxyChunkReader, IgnoredInitAckIsReportedUnparsed) {
    const auto events = ReadAll(Concat({Header(zel::kProxyMsgInitAck, 11), Data(11), Data(4)}));
    ASSERT_EQ(Kinds(events), (std::vector<Kind>{Kind::kInitAck, Kind::kData}));
    EXPECT_FALSE(events[0].initAck);
    EXPECT_EQ(Content(events[1].packet), Data(4));
}

TEST(ProxyChunkReader, ExactMessageLeavesNothingBehind) {
    EXPECT_EQ(Kinds(ReadAll(InitAckMessage())), (std::vector<Kind>{Kind::kInitAck}));
}

std::vector<ProxyChunkEvent> ReadAllAfterAck(const Bytes& chunk) {
    ProxyChunkReader reader(zel::MakePacket(chunk.data(), chunk.size()), true);
    std::vector<ProxyChunkEvent> events;
    ProxyChunkEvent event;
    for (int guard = 0; guard < 100 && reader.Next(event); ++guard) events.push_back(event);
    return events;
}

struct AfterAckCase {
    const char* name;
    bool ackTaken;  // before the chunk
    Bytes chunk;
    std::vector<Kind> kinds;
    Bytes lastData;  // what the last event carries when it is kData
};

// A connection has one init-ack; what looks like a later one is the
// destination's data, whole, while close and other types keep their meaning.
TEST(ProxyChunkReader, InitAckAfterTheConnectionsOwnIsData) {
    const Bytes ack = InitAckMessage();
    const Bytes ignored = Concat({Header(zel::kProxyMsgInitAck, 11), Data(11)});
    const Bytes longerThanChunk = Concat({Header(zel::kProxyMsgInitAck, 500), Data(20)});
    const AfterAckCase cases[] = {
        {"second ack in one chunk", false, Concat({ack, ack}), {Kind::kInitAck, Kind::kData}, ack},
        {"ack then forged ack and data", false, Concat({ack, ack, Data(9)}), {Kind::kInitAck, Kind::kData},
         Concat({ack, Data(9)})},
        {"forged ack in a later chunk", true, Concat({ack, Data(5)}), {Kind::kData}, Concat({ack, Data(5)})},
        {"forged ack longer than its chunk", true, longerThanChunk, {Kind::kData}, longerThanChunk},
        {"ignored ack does not count", false, Concat({ignored, ack}), {Kind::kInitAck, Kind::kInitAck}, {}},
        {"close after the ack", true, Concat({Header(zel::kProxyMsgClose, 0), {0, 2}, Text("ok")}), {Kind::kClose}, {}},
        {"other type after the ack", true, Concat({Header(7, 1), Text("x"), ack}), {Kind::kSkipped, Kind::kData}, ack},
    };
    for (const AfterAckCase& c : cases) {
        const auto events = c.ackTaken ? ReadAllAfterAck(c.chunk) : ReadAll(c.chunk);
        EXPECT_EQ(Kinds(events), c.kinds) << c.name;
        if (!c.lastData.empty() && !events.empty()) {
            EXPECT_EQ(Content(events.back().packet), c.lastData) << c.name;
        }
    }
    // The connection's own ack was taken once: its identity is the first one.
    const auto events = ReadAll(Concat({ack, ack}));
    ASSERT_TRUE(events[0].initAck);
    EXPECT_EQ(events[0].initAck->sessionId, "sid");
}

// The reader stops wherever the caller stops; nothing is read ahead.
TEST(ProxyChunkReader, CallerMayStopAfterAnyEvent) {
    const Bytes chunk = Concat({InitAckMessage(), Data(30)});
    zel::PacketPtr packet = zel::MakePacket(chunk.data(), chunk.size());
    ProxyChunkReader reader(packet);
    ProxyChunkEvent event;
    ASSERT_TRUE(reader.Next(event));
    EXPECT_EQ(event.kind, Kind::kInitAck);
    EXPECT_EQ(packet->Size(), 15u) << "the chunk is cut to the body in place";
}


// Joining a control message that TCP split, as the session does while it
// awaits the init-ack.

constexpr size_t kDataBytes = 100;

// A message of a type the session skips, an init-ack, then relayed data.
Bytes Stream() { return Concat({Header(7, 4), Text("abcd"), InitAckMessage(), Data(kDataBytes)}); }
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
