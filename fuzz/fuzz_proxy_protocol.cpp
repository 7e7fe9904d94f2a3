// Feeds arbitrary bytes from the tunnel server or an HTTP proxy to every
// parser that reads them, and checks what the outcomes promise.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "service/proxy/HttpProxyReply.h"
#include "service/proxy/ProxyChunkReader.h"
#include "service/proxy/ProxyMessages.h"
#include "service/proxy/ProxyRecords.h"

namespace {

using zel::PacketPtr;
using zel::ProxyChunkKind;
using zel::QMPacketBuffer;

// Traps instead of using assert, so a failed check still stops the run in builds that define
// NDEBUG.
void Require(bool condition) {
    if (!condition) __builtin_trap();
}

// The bytes in a fresh buffer, or flush with its end (no tail room left).
PacketPtr Chunk(const uint8_t* data, size_t size, bool atEnd) {
    PacketPtr packet(new QMPacketBuffer);
    // Head and tail move together, so the packet stays empty with exactly size bytes of room left.
    // The size must not exceed the buffer's room, which the entry point's limit ensures.
    if (atEnd) packet->head = packet->tail = packet->end - size;
    packet->Append(data, size);
    return packet;
}

void CheckAck(const std::optional<zel::InitAck>& ack) {
    if (!ack) return;
    Require(ack->sessionId.size() < zel::kSessionIdLimit);
    Require(ack->publicIP.size() < zel::kPublicIpLimit);
    Require(ack->hasPublicAddr || (ack->publicIP.empty() && ack->publicPort == 0));
}

void ReadChunk(const uint8_t* data, size_t size, bool atEnd) {
    zel::ProxyChunkReader reader(Chunk(data, size, atEnd));
    zel::ProxyChunkEvent event;
    size_t delivered = 0;
    size_t events = 0;
    bool afterSlice = false;
    while (reader.Next(event)) {
        // Bounds the loop: a reader that kept returning events without consuming input would trap
        // here instead of hanging. An empty chunk may still yield two events.
        Require(++events <= size / zel::ProxyMsgHeader::kPackedSize + 2);
        // A slice event must be followed directly by its data event; the check after the loop
        // catches a chunk that ends between the two.
        Require(!afterSlice || event.kind == ProxyChunkKind::kData);
        afterSlice = event.kind == ProxyChunkKind::kSlice;
        if (event.packet) {
            Require(event.packet->head >= event.packet->begin && event.packet->tail <= event.packet->end);
            delivered += event.packet->Size();
        }
        if (event.kind == ProxyChunkKind::kInitAck) CheckAck(event.initAck);
        if (event.closeReason) Require(event.closeReason->size() <= zel::kCloseReasonLimit);
    }
    Require(!afterSlice);
    Require(delivered <= size);
}

void ReadReply(const uint8_t* data, size_t size, bool atEnd) {
    PacketPtr reply = Chunk(data, size, atEnd);
    zel::IsProxyAuthRequired(*reply);
    zel::IsProxyConnected(*reply);
    const auto other = zel::ProxyReplyOtherStatus(*reply);
    if (other) Require(other->size() <= QMPacketBuffer::kPayloadRoom);
}

// An init message built with the input as extra data reads back as one
// message of type 1 whose body is exactly what its length says.
void RoundTrip(const uint8_t* data, size_t size) {
    const std::string_view extra(reinterpret_cast<const char*>(data), size);
    const auto packets = zel::BuildInitMessage(true, size, size & 1, zel::MakeNetAddr(443, "10.0.0.5"), extra);
    Require(packets.size() == 1);
    zel::ProxyChunkReader reader(packets[0]);
    zel::ProxyChunkEvent event;
    Require(reader.Next(event) && event.kind == ProxyChunkKind::kSkipped && event.msgType == zel::kProxyMsgInit);
    Require(event.packet->Size() == 14 + 8 + 2 + size);
    Require(std::memcmp(event.packet->tail - size, data, size) == 0 || size == 0);
    Require(!reader.Next(event));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One byte above the payload room is allowed because the first byte is only the placement
    // flag.
    if (size == 0 || size > QMPacketBuffer::kPayloadRoom + 1) return 0;
    const bool atEnd = data[0] & 1;
    ++data;
    --size;
    ReadChunk(data, size, atEnd);
    // The body parsers also get the raw input directly, so they are reached without a valid
    // message header in front.
    PacketPtr body = Chunk(data, size, atEnd);
    CheckAck(zel::ParseInitAck(*body));
    const auto reason = zel::ParseCloseBody(*body);
    if (reason) Require(reason->size() <= zel::kCloseReasonLimit && reason->size() + 2 <= size);
    ReadReply(data, size, atEnd);
    // The 24 bytes are the 14 + 8 + 2 that precede the extra data, so the body stays within the
    // payload room.
    if (size <= QMPacketBuffer::kPayloadRoom - 24) RoundTrip(data, size);
    return 0;
}
