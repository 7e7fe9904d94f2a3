/*
 * Breaks one received chunk into events, one for each call of Next, until current_ is null. Next
 * looks at the front of the chunk: a header goes to ReadControl, which puts any bytes behind the
 * message back into current_ for the following call, and everything else goes to ReadOther. The
 * two flags carry what an earlier step found into the next one.
 */
#include "service/proxy/ProxyChunkReader.h"

#include <algorithm>
#include <cstring>

#include "service/proxy/ProxyRecords.h"

namespace zel {
namespace {

bool StartsWithMagic(const QMPacketBuffer& chunk) {
    return chunk.Size() >= ProxyMsgHeader::kPackedSize && std::memcmp(chunk.Data(), kProxyMagic, kProxyMagicSize) == 0;
}

bool StartsWithInitAckHeader(const QMPacketBuffer& chunk) {
    // Confirms a full header first, so the two type bytes are there to read. They are high byte
    // first: 1 and 2 give 258. Nothing is consumed.
    if (!StartsWithMagic(chunk)) return false;
    const uint8_t* type = chunk.Data() + kProxyMagicSize;
    return (type[0] << 8 | type[1]) == kProxyMsgInitAck;
}

// A chunk shorter than a header whose bytes so far agree with the magic.
bool LooksLikeSlice(const QMPacketBuffer& chunk) {
    if (chunk.Size() >= ProxyMsgHeader::kPackedSize) return false;
    // At most the magic is compared. An empty chunk compares zero bytes and so counts as a slice.
    const size_t compared = std::min(chunk.Size(), kProxyMagicSize);
    return std::memcmp(chunk.Data(), kProxyMagic, compared) == 0;
}

// A message of this length, header included, fits one packet buffer.
bool Joinable(uint16_t bodyLength) {
    return ProxyMsgHeader::kPackedSize + size_t{bodyLength} <= QMPacketBuffer::kPayloadRoom;
}

}  // namespace

ProxyChunkReader::ProxyChunkReader(PacketPtr chunk, bool initAckTaken)
    : current_(std::move(chunk)), initAckTaken_(initAckTaken) {}

bool ProxyChunkReader::Next(ProxyChunkEvent& event, bool keepIncomplete) {
    event = ProxyChunkEvent();
    if (!current_) return false;
    const bool forgedAck = initAckTaken_ && StartsWithInitAckHeader(*current_);
    // After a slice the same chunk must come out as data, so the flag is tested before its
    // contents.
    if (dataAfterSlice_ || forgedAck || !StartsWithMagic(*current_)) {
        ReadOther(event, keepIncomplete);
    } else {
        ReadControl(event, keepIncomplete);
    }
    return true;
}

void ProxyChunkReader::ReadControl(ProxyChunkEvent& event, bool keepIncomplete) {
    PacketPtr chunk = std::move(current_);
    // Kept because reading the header moves the front; an incomplete message is handed back with
    // its header.
    uint8_t* const messageStart = chunk->head;
    ProxyMsgHeader header;
    chunk->headRead = 1;  // the header is taken from the front, in place
    chunk->ReadRecord(header);
    event.msgType = header.m_msgType;
    event.packet = chunk;
    if (header.m_msgType == kProxyMsgClose) {
        // Whatever m_msgLen says, the rest of the chunk is the close body.
        event.kind = ProxyChunkKind::kClose;
        event.closeReason = ParseCloseBody(*chunk);
        return;
    }
    if (chunk->Size() < header.m_msgLen && keepIncomplete && Joinable(header.m_msgLen)) {
        chunk->head = messageStart;
        event.kind = ProxyChunkKind::kIncomplete;
        return;
    }
    if (chunk->Size() < header.m_msgLen) {
        event.kind = ProxyChunkKind::kPartial;
        event.packet.reset();
        return;
    }
    // With a body length of 20 and 50 bytes left, the last 30 are copied to a new buffer before
    // the tail is cut.
    if (chunk->Size() > header.m_msgLen) {
        uint8_t* bodyEnd = chunk->Data() + header.m_msgLen;
        current_ = MakePacket(bodyEnd, static_cast<size_t>(chunk->tail - bodyEnd));
        chunk->tail = bodyEnd;
    }
    if (header.m_msgType == kProxyMsgInitAck) {
        event.kind = ProxyChunkKind::kInitAck;
        event.initAck = ParseInitAck(*chunk);
        // An init-ack that could not be parsed leaves this false, so a later one can still be
        // accepted.
        initAckTaken_ = event.initAck.has_value();
    } else {
        event.kind = ProxyChunkKind::kSkipped;
    }
}

void ProxyChunkReader::ReadOther(ProxyChunkEvent& event, bool keepIncomplete) {
    if (!dataAfterSlice_ && LooksLikeSlice(*current_)) {
        if (keepIncomplete) {
            event.kind = ProxyChunkKind::kIncomplete;
            event.packet = std::move(current_);
            return;
        }
        // current_ stays in place here, so the next call returns these same bytes as kData.
        event.kind = ProxyChunkKind::kSlice;
        dataAfterSlice_ = true;
        return;
    }
    event.kind = ProxyChunkKind::kData;
    event.packet = std::move(current_);
    dataAfterSlice_ = false;
}

}  // namespace zel
