#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/container/deque.hpp>

#include "buffer/PacketPool.h"

namespace zel {

// A FIFO of byte entries of any size, packed back to back into shared
// fixed-size segments: the memory it holds follows the bytes it holds, not
// the number of entries (one bit per byte marks where an entry ends).
//
//   offsets are logical: 0 is the oldest byte held, Bytes() one past the newest
//   every entry holds at least one byte; the newest byte always ends an entry
class PackedEntryQueue {
public:
    // A segment with its end marks fills one packet-pool block, so segments
    // come from the pool too and a short history holds half a block less.
    static constexpr size_t kSegmentBytes = 2048;

    // Appends one entry of len bytes (nothing when len is 0).
    void Push(const uint8_t* data, size_t len);
    // Removes the oldest entry; its size, 0 when the queue is empty.
    size_t PopFront();
    void Clear();

    size_t Bytes() const { return count; }
    bool Empty() const { return count == 0; }
    // Where the entry that holds byte pos (pos < Bytes()) begins, and one
    // past where it ends.
    size_t EntryStart(size_t pos) const;
    size_t EntryEnd(size_t pos) const;
    // Copies len bytes from offset pos (pos + len <= Bytes()).
    void CopyOut(size_t pos, size_t len, uint8_t* out) const;
    // The storage held now, in bytes.
    size_t HeldMemory() const { return segments.size() * sizeof(Segment); }

private:
    static constexpr size_t kWordBits = 64;
    struct Segment {
        static void* operator new(size_t size) { return PacketPool::Allocate(size); }
        static void operator delete(void* block, size_t size) noexcept { PacketPool::Free(block, size); }
        std::array<uint8_t, kSegmentBytes> bytes;
        std::array<uint64_t, kSegmentBytes / kWordBits> ends{};
    };
    static_assert(sizeof(Segment) <= PacketPool::kBlockBytes, "a segment fills at most one pool block");

    bool EndsEntry(size_t absolute) const;
    void MarkEnd(size_t absolute);
    // Absolute position of the first entry end at or after absolute.
    size_t NextEnd(size_t absolute) const;

    // Empty, it takes no memory (see SentHistory).
    boost::container::deque<std::unique_ptr<Segment>> segments;
    // Absolute position of the oldest byte within the first segment.
    size_t first = 0;
    size_t count = 0;
};

}  // namespace zel
