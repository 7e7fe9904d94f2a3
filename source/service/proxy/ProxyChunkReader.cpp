#include "service/proxy/ProxyChunkReader.h"

#include <algorithm>
#include <cstring>

#include "service/proxy/ProxyRecords.h"

namespace zel {
namespace {

bool StartsWithMagic(const QMPacketBuffer& chunk) {
    return chunk.Size() >= ProxyMsgHeader::kPackedSize && std::memcmp(chunk.Data(), kProxyMagic, kProxyMagicSize) == 0;
}

// A chunk shorter than a header whose bytes so far agree with the magic.
bool LooksLikeSlice(const QMPacketBuffer& chunk) {
    if (chunk.Size() >= ProxyMsgHeader::kPackedSize) return false;
    const size_t compared = std::min(chunk.Size(), kProxyMagicSize);
    return std::memcmp(chunk.Data(), kProxyMagic, compared) == 0;
}

}  // namespace

ProxyChunkReader::ProxyChunkReader(PacketPtr chunk) : current_(std::move(chunk)) {}

bool ProxyChunkReader::Next(ProxyChunkEvent& event) {
    event = ProxyChunkEvent();
    if (!current_) return false;
    if (dataAfterSlice_ || !StartsWithMagic(*current_)) {
        ReadOther(event);
    } else {
        ReadControl(event);
    }
    return true;
}

void ProxyChunkReader::ReadControl(ProxyChunkEvent& event) {
    PacketPtr chunk = std::move(current_);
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
    if (chunk->Size() < header.m_msgLen) {
        event.kind = ProxyChunkKind::kPartial;
        event.packet.reset();
        return;
    }
    if (chunk->Size() > header.m_msgLen) {
        uint8_t* bodyEnd = chunk->Data() + header.m_msgLen;
        current_ = MakePacket(bodyEnd, static_cast<size_t>(chunk->tail - bodyEnd));
        chunk->tail = bodyEnd;
    }
    if (header.m_msgType == kProxyMsgInitAck) {
        event.kind = ProxyChunkKind::kInitAck;
        event.initAck = ParseInitAck(*chunk);
    } else {
        event.kind = ProxyChunkKind::kSkipped;
    }
}

void ProxyChunkReader::ReadOther(ProxyChunkEvent& event) {
    if (!dataAfterSlice_ && LooksLikeSlice(*current_)) {
        event.kind = ProxyChunkKind::kSlice;
        dataAfterSlice_ = true;
        return;
    }
    event.kind = ProxyChunkKind::kData;
    event.packet = std::move(current_);
    dataAfterSlice_ = false;
}

}  // namespace zel
