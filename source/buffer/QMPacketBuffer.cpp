#include "buffer/QMPacketBuffer.h"

#include <boost/smart_ptr/make_shared_object.hpp>

#include "buffer/PacketPool.h"

namespace zel {

// Storage is left uninitialised: every receive fills it, and zeroing 2 KB per
// read would cost more than the read.
QMPacketBuffer::QMPacketBuffer()
    : QMPacketView(storage, storage + kHeadRoom, storage + kHeadRoom, storage + kStorageSize) {}

PacketPtr NewPacket() { return boost::allocate_shared<QMPacketBuffer>(PacketAllocator<QMPacketBuffer>()); }

PacketPtr MakePacket(const void* bytes, size_t len) {
    PacketPtr packet = NewPacket();
    packet->Append(bytes, len);
    return packet;
}

}  // namespace zel
