#pragma once

#include <cstdint>
#include <functional>

#include <boost/container/deque.hpp>

#include "buffer/QMPacketBuffer.h"
#include "service/proxy/PackedEntryQueue.h"

namespace zel {

// The newest bytes a session wrote to the tunnel server, kept so that a
// resumed connection can be given what the server never received.
//
//   DroppedBytes() + Bytes() == every relayed byte ever written to the server
//   the entries hold the last Bytes() of them, oldest first
//
// A block at least half full is kept as it was written, shared with the
// writer rather than copied; shorter entries are packed into shared
// segments, so a client that writes one byte at a time costs about as much
// memory as one that writes full blocks (and no entry more than about twice
// its bytes).
class SentHistory {
public:
    static constexpr uint32_t kHistoryLimit = 307200;
    // Entries of this size or more keep their block.
    static constexpr size_t kKeepBlockFrom = QMPacketBuffer::kPayloadRoom / 2;
    // Entries shorter than this are resent gathered into shared writes of up
    // to a block's payload room; longer ones are resent one write each.
    static constexpr size_t kGatherBelow = 256;

    // Which write of a replay the socket did not take whole.
    enum class ReplayStep { kNone, kFirstWhole, kFirstPart, kNewer };
    struct ReplayResult {
        bool ok;
        uint32_t heldBytes;  // what the history could supply (short replays)
        ReplayStep failedAt;
    };
    // Writes one block, answering whether the socket took all of it.
    using Writer = std::function<bool(const PacketPtr&)>;

    // Keeps a block just written, dropping the oldest entries beyond the
    // limit; false when nothing was left to drop (the block is not kept).
    bool Record(const PacketPtr& block);

    // Whether a server that holds serverHas bytes can be given the rest.
    bool CanResume(uint64_t serverHas) const { return serverHas >= dropped && serverHas <= TotalBytes(); }

    // Writes the newest n bytes again, oldest first, starting inside an entry
    // when n does not fall on an entry boundary. Entries are not changed.
    ReplayResult Replay(uint32_t n, const Writer& write) const;

    void Clear();

    uint32_t Bytes() const { return bytes; }
    uint64_t DroppedBytes() const { return dropped; }
    uint64_t TotalBytes() const { return dropped + bytes; }
    // The storage the entries hold now.
    size_t HeldMemory() const { return packed.HeldMemory() + keptBlocks * sizeof(QMPacketBuffer); }

private:
    // A stretch of the history: one kept block, or a run of consecutive
    // entries packed in `packed` (in the same order).
    struct Stretch {
        PacketPtr block;  // empty for a packed run
        uint32_t bytes;
        uint32_t entries;
    };

    void DropOldest();
    void KeepPacked(const PacketPtr& block);
    // Where the stretch holding the newest n bytes starts: its index, how
    // many of its bytes come before them, and its offset in `packed`.
    struct ReplayStart {
        size_t index;
        uint32_t skip;
        size_t packedAt;
    };
    ReplayStart FindReplayStart(uint32_t n) const;
    // One replay write within a packed run ending at runEnd: from pos to the
    // end of its entry, gathering the short entries that follow a short one.
    size_t WriteEnd(size_t pos, size_t runEnd) const;

    // Boost's deque takes no memory while empty (std::deque takes some
    // 600 bytes), and most sessions hold no history most of the time.
    boost::container::deque<Stretch> stretches;
    PackedEntryQueue packed;
    size_t keptBlocks = 0;
    uint32_t bytes = 0;
    uint64_t dropped = 0;
};

}  // namespace zel
