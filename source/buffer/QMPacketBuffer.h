#pragma once

#include <boost/shared_ptr.hpp>

#include "buffer/QMPacketView.h"

namespace zel {

// The fixed-size byte container all data and messages travel in: one
// block of header and 2048 bytes of storage (with NewPacket, the shared count
// too). A fresh buffer holds no
// data, with 128 bytes of head room (for headers put in front of a payload
// already in place) and 1920 bytes of tail room. Shared, never resized.
class QMPacketBuffer : public QMPacketView {
public:
    static constexpr size_t kStorageSize = 2048;
    static constexpr size_t kHeadRoom = 128;
    static constexpr size_t kPayloadRoom = kStorageSize - kHeadRoom;

    QMPacketBuffer();
    QMPacketBuffer(const QMPacketBuffer&) = delete;
    QMPacketBuffer& operator=(const QMPacketBuffer&) = delete;

    uint8_t storage[kStorageSize];
};

using PacketPtr = boost::shared_ptr<QMPacketBuffer>;

// A fresh, empty buffer; its memory and count come from PacketPool.
PacketPtr NewPacket();
// A fresh buffer holding a copy of len bytes (len <= kPayloadRoom).
PacketPtr MakePacket(const void* bytes, size_t len);

// Appends len bytes at the tail of the last buffer of packets (a sequence
// container of PacketPtr), opening further buffers while they do not fit.
template <typename Packets>
void AppendSpilling(Packets& packets, const void* bytes, size_t len) {
    const auto* next = static_cast<const uint8_t*>(bytes);
    if (len > 0 && packets.empty()) packets.push_back(NewPacket());
    while (len > 0) {
        QMPacketBuffer& last = *packets.back();
        const size_t part = len < last.TailRoom() ? len : last.TailRoom();
        last.Append(next, part);
        next += part;
        len -= part;
        if (len > 0) packets.push_back(NewPacket());
    }
}

}  // namespace zel
