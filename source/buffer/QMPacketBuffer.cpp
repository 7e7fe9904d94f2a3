#include "buffer/QMPacketBuffer.h"

namespace zel {

// Storage is left uninitialised: every receive fills it, and zeroing 2 KB per
// read would cost more than the read.
QMPacketBuffer::QMPacketBuffer()
    : QMPacketView(storage, storage + kHeadRoom, storage + kHeadRoom, storage + kStorageSize) {}

PacketPtr MakePacket(const void* bytes, size_t len) {
    PacketPtr packet(new QMPacketBuffer);
    packet->Append(bytes, len);
    return packet;
}

}  // namespace zel
