#include "service/proxy/SentHistory.h"

#include <algorithm>

namespace zel {

bool SentHistory::Record(const PacketPtr& block) {
    bytes += static_cast<uint32_t>(block->Size());
    while (bytes > kHistoryLimit) {
        if (entries.Empty()) return false;
        const uint32_t oldest = static_cast<uint32_t>(entries.PopFront());
        bytes -= oldest;
        dropped += oldest;
    }
    entries.Push(block->Data(), block->Size());
    return true;
}

SentHistory::ReplayResult SentHistory::Replay(uint32_t n, const Writer& write) const {
    if (n > bytes) return {false, bytes, ReplayStep::kNone};
    if (n == 0) return {true, 0, ReplayStep::kNone};
    size_t pos = bytes - n;
    // What the history supplies: from the start of the entry holding the
    // first lacking byte.
    const size_t firstStart = entries.EntryStart(pos);
    const uint32_t held = bytes - static_cast<uint32_t>(firstStart);
    ReplayStep step = pos == firstStart ? ReplayStep::kFirstWhole : ReplayStep::kFirstPart;
    while (pos < bytes) {
        const size_t end = WriteEnd(pos);
        PacketPtr block = NewPacket();
        entries.CopyOut(pos, end - pos, block->Data());
        block->tail += end - pos;
        if (!write(block)) return {false, held, step};
        pos = end;
        step = ReplayStep::kNewer;
    }
    return {true, held, ReplayStep::kNone};
}

size_t SentHistory::WriteEnd(size_t pos) const {
    size_t end = entries.EntryEnd(pos);
    if (end - entries.EntryStart(pos) >= kGatherBelow) return std::min(end, pos + QMPacketBuffer::kPayloadRoom);
    while (end < bytes) {
        const size_t next = entries.EntryEnd(end);
        if (next - end >= kGatherBelow || next - pos > QMPacketBuffer::kPayloadRoom) break;
        end = next;
    }
    return end;
}

void SentHistory::Clear() {
    entries.Clear();
    bytes = 0;
}

}  // namespace zel
