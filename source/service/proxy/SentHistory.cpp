/*
 * Keeps the newest bytes written to the server and writes them again on request. Record puts each
 * block behind the older ones, sharing a large block and copying a short one into packed, and
 * drops entries from the front to stay within kHistoryLimit. stretches holds the order across both
 * kinds of storage, so it and packed must be pushed and popped in step. Replay walks back from the
 * newest stretch to find its start, then writes forward.
 */
#include "service/proxy/SentHistory.h"

#include <algorithm>

namespace zel {

bool SentHistory::Record(const PacketPtr& block) {
    const uint32_t size = static_cast<uint32_t>(block->Size());
    bytes += size;
    // Room is made before the block is stored, so the loop can drop only older entries.
    while (bytes > kHistoryLimit) {
        if (stretches.empty()) return false;
        DropOldest();
    }
    if (size == 0) return true;
    if (size >= kKeepBlockFrom) {
        stretches.push_back({block, size, 1});
        ++keptBlocks;
    } else {
        KeepPacked(block);
    }
    return true;
}

void SentHistory::KeepPacked(const PacketPtr& block) {
    const uint32_t size = static_cast<uint32_t>(block->Size());
    packed.Push(block->Data(), size);
    // Neighbouring short entries share one stretch: 10 and then 20 bytes give bytes 30, entries 2.
    // A kept block in between starts a new run.
    if (!stretches.empty() && !stretches.back().block) {
        stretches.back().bytes += size;
        ++stretches.back().entries;
        return;
    }
    stretches.push_back({PacketPtr(), size, 1});
}

void SentHistory::DropOldest() {
    Stretch& oldest = stretches.front();
    // A kept block goes whole, a packed run loses one entry per call. The front of packed belongs
    // to the oldest run, so PopFront matches this stretch.
    const uint32_t size = oldest.block ? oldest.bytes : static_cast<uint32_t>(packed.PopFront());
    bytes -= size;
    dropped += size;
    oldest.bytes -= size;
    if (oldest.block) --keptBlocks;
    if (--oldest.entries == 0) stretches.pop_front();
}

// Needs n <= bytes, or the index would run below zero. With runs of 30 and 20 bytes around a kept
// block of K bytes, n = K + 30 walks back over K + 50 bytes and gives index 0, skip 20, packedAt
// 0.
SentHistory::ReplayStart SentHistory::FindReplayStart(uint32_t n) const {
    size_t index = stretches.size();
    uint32_t from = 0;  // bytes of the stretches from index on
    size_t packedAt = packed.Bytes();
    while (from < n) {
        const Stretch& stretch = stretches[--index];
        from += stretch.bytes;
        if (!stretch.block) packedAt -= stretch.bytes;
    }
    return {index, from - n, packedAt};
}

SentHistory::ReplayResult SentHistory::Replay(uint32_t n, const Writer& write) const {
    if (n > bytes) return {false, bytes, ReplayStep::kNone};
    if (n == 0) return {true, 0, ReplayStep::kNone};
    ReplayStart start = FindReplayStart(n);
    // What the history supplies: from the start of the entry holding the
    // first lacking byte.
    const Stretch& first = stretches[start.index];
    // In a run with entries of 10 and 20 bytes, skip 20 lies in the second entry: entryStart is
    // 10, held is n + 10 and the step is kFirstPart.
    const size_t entryStart = first.block ? 0 : packed.EntryStart(start.packedAt + start.skip) - start.packedAt;
    const uint32_t held = n + start.skip - static_cast<uint32_t>(entryStart);
    ReplayStep step = start.skip == entryStart ? ReplayStep::kFirstWhole : ReplayStep::kFirstPart;
    for (size_t index = start.index; index < stretches.size(); ++index) {
        const Stretch& stretch = stretches[index];
        if (stretch.block) {
            if (!write(MakePacket(stretch.block->Data() + start.skip, stretch.bytes - start.skip))) {
                return {false, held, step};
            }
            step = ReplayStep::kNewer;
        } else {
            const size_t runEnd = start.packedAt + stretch.bytes;
            for (size_t pos = start.packedAt + start.skip; pos < runEnd;) {
                const size_t end = WriteEnd(pos, runEnd);
                PacketPtr block = NewPacket();
                packed.CopyOut(pos, end - pos, block->Data());
                block->tail += end - pos;
                if (!write(block)) return {false, held, step};
                pos = end;
                step = ReplayStep::kNewer;
            }
            // Kept blocks take no room in packed, so the offset moves only past runs.
            start.packedAt = runEnd;
        }
        start.skip = 0;
    }
    return {true, held, ReplayStep::kNone};
}

size_t SentHistory::WriteEnd(size_t pos, size_t runEnd) const {
    size_t end = packed.EntryEnd(pos);
    // The whole entry's length decides, even when pos lies inside it, so the tail of a long entry
    // is not gathered with its neighbours.
    if (end - packed.EntryStart(pos) >= kGatherBelow) return std::min(end, pos + QMPacketBuffer::kPayloadRoom);
    while (end < runEnd) {
        const size_t next = packed.EntryEnd(end);
        if (next - end >= kGatherBelow || next - pos > QMPacketBuffer::kPayloadRoom) break;
        end = next;
    }
    return end;
}

void SentHistory::Clear() {
    stretches.clear();
    packed.Clear();
    keptBlocks = 0;
    bytes = 0;
}

}  // namespace zel
