#pragma once

#include "buffer/QMPacketBuffer.h"

namespace zel {

// Joins a control message that TCP split over several reads. The session
// holds the start the chunk reader reported as kIncomplete (at most one
// packet buffer's room: the reader reports nothing longer) and joins it with
// the bytes of the next read:
//
//   read 1: [header + part of init-ack]        -> Hold
//   read 2: [rest of init-ack | relayed data]  -> Join gives [whole init-ack | data...],
//                                                 read 2 keeps what did not fit
class ControlReassembler {
public:
    // Keeps a copy of the start of a message.
    void Hold(const PacketPtr& start);
    bool Holding() const { return static_cast<bool>(held_); }
    // The held start followed by as many of next's bytes as fit one buffer;
    // those bytes are consumed from next, which is reset once empty. Holds
    // nothing afterwards: the caller reads the result like any chunk.
    PacketPtr Join(PacketPtr& next);
    void Clear() { held_.reset(); }

private:
    PacketPtr held_;
};

}  // namespace zel
