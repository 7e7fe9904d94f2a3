/*
 * Stores entries as one run of bytes across fixed-size segments, with a bitmap in each segment
 * marking last bytes. Public positions count from the oldest byte held; internally first is added
 * to get an absolute position, whose quotient and remainder by the segment size give segment and
 * offset. Push extends the run and marks its end, and the other methods find entry borders by
 * searching those marks.
 */
#include "service/proxy/PackedEntryQueue.h"

#include <algorithm>
#include <cstring>

namespace zel {

void PackedEntryQueue::Push(const uint8_t* data, size_t len) {
    if (len == 0) return;
    size_t absolute = first + count;
    for (size_t done = 0; done < len;) {
        const size_t offset = absolute % kSegmentBytes;
        // Default-initialised: the bytes are written before they are read,
        // only the end marks start cleared.
        if (offset == 0 && absolute / kSegmentBytes == segments.size()) segments.emplace_back(new Segment);
        // With 2000 bytes held from position 0, a push of 100 copies 48 bytes into segment 0 and
        // 52 into segment 1, then marks position 2099.
        const size_t piece = std::min(len - done, kSegmentBytes - offset);
        std::memcpy(segments[absolute / kSegmentBytes]->bytes.data() + offset, data + done, piece);
        done += piece;
        absolute += piece;
    }
    count += len;
    MarkEnd(absolute - 1);
}

size_t PackedEntryQueue::PopFront() {
    if (count == 0) return 0;
    const size_t size = NextEnd(first) - first + 1;
    count -= size;
    // Emptying goes through Clear so that the partly used last segment is released and first
    // returns to 0.
    if (count == 0) {
        Clear();
        return size;
    }
    first += size;
    // One entry may span several segments. Each one dropped shifts all absolute positions down:
    // first at 7000 drops three segments and becomes 856.
    while (first >= kSegmentBytes) {
        segments.pop_front();
        first -= kSegmentBytes;
    }
    return size;
}

void PackedEntryQueue::Clear() {
    segments.clear();
    first = 0;
    count = 0;
}

// Steps back until the byte before is the end of another entry, or until the oldest byte is
// reached.
size_t PackedEntryQueue::EntryStart(size_t pos) const {
    size_t absolute = first + pos;
    while (absolute > first && !EndsEntry(absolute - 1)) --absolute;
    return absolute - first;
}

size_t PackedEntryQueue::EntryEnd(size_t pos) const { return NextEnd(first + pos) - first + 1; }

void PackedEntryQueue::CopyOut(size_t pos, size_t len, uint8_t* out) const {
    size_t absolute = first + pos;
    for (size_t done = 0; done < len;) {
        const size_t offset = absolute % kSegmentBytes;
        const size_t piece = std::min(len - done, kSegmentBytes - offset);
        std::memcpy(out + done, segments[absolute / kSegmentBytes]->bytes.data() + offset, piece);
        done += piece;
        absolute += piece;
    }
}

bool PackedEntryQueue::EndsEntry(size_t absolute) const {
    const size_t offset = absolute % kSegmentBytes;
    return (segments[absolute / kSegmentBytes]->ends[offset / kWordBits] >> (offset % kWordBits)) & 1u;
}

void PackedEntryQueue::MarkEnd(size_t absolute) {
    const size_t offset = absolute % kSegmentBytes;
    segments[absolute / kSegmentBytes]->ends[offset / kWordBits] |= uint64_t{1} << (offset % kWordBits);
}

// Word by word: the newest byte ends an entry, so the scan stops within the
// bytes held.
size_t PackedEntryQueue::NextEnd(size_t absolute) const {
    constexpr size_t kWords = kSegmentBytes / kWordBits;
    size_t segment = absolute / kSegmentBytes;
    size_t word = (absolute % kSegmentBytes) / kWordBits;
    // The segment is looked up once per segment, not once per word.
    const uint64_t* ends = segments[segment]->ends.data();
    // Masks off marks before the starting position: from 70, the scan begins in word 1 and ignores
    // its bits 0 to 5.
    uint64_t bits = ends[word] & (~uint64_t{0} << (absolute % kWordBits));
    while (bits == 0) {
        if (++word == kWords) {
            word = 0;
            ends = segments[++segment]->ends.data();
        }
        bits = ends[word];
    }
    // bits is not zero here, which __builtin_ctzll requires.
    return segment * kSegmentBytes + word * kWordBits + static_cast<size_t>(__builtin_ctzll(bits));
}

}  // namespace zel
