#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer/QMPacketBuffer.h"

namespace zel {

class TransSock;

// The buffers one read filled, in stream order: what a receive event hands
// on. Each holds up to 1920 bytes, the last one possibly fewer.
class ReceivedChunks {
public:
    ReceivedChunks(const PacketPtr* buffers, size_t count, const TransSock& sock);

    size_t Count() const { return count; }
    const PacketPtr& operator[](size_t i) const { return buffers[i]; }

    // Calls use(chunk) for every chunk in order; during each call but the
    // last, MoreOfReadFollows() is true. Stops early once the socket's owner
    // abandons it (sets `stopped`) inside a call: a later read would have been
    // dropped just the same.
    template <typename Use>
    void ForEach(Use use) const;

    // True on this thread while ForEach hands on a chunk that more chunks of
    // the same read follow.
    static bool MoreOfReadFollows();

private:
    struct FollowMark {
        ~FollowMark() { Mark(false); }
    };
    static void Mark(bool more);
    int32_t SocketStopped() const;

    const PacketPtr* const buffers;
    const size_t count;
    const TransSock& sock;
};

template <typename Use>
void ReceivedChunks::ForEach(Use use) const {
    const FollowMark resetOnExit;
    const int32_t stoppedBefore = SocketStopped();
    for (size_t i = 0; i < count; ++i) {
        if (SocketStopped() != stoppedBefore) return;
        Mark(i + 1 < count);
        use(buffers[i]);
    }
}

}  // namespace zel
