#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "buffer/QMPacketBuffer.h"
#include "service/proxy/ProxyMessages.h"

namespace zel {

// What one step through a received chunk found.
enum class ProxyChunkKind {
    kInitAck,  // an init-ack; initAck holds it unless it is to be ignored
    kClose,    // a close message; closeReason holds it unless it is to be ignored
    kSkipped,  // a control message of another type, dropped with its body
    kPartial,  // a header announcing more body than the chunk holds: end the session
    kIncomplete,  // asked for: the start of a message the chunk cuts off, short enough to be joined
    kSlice,    // a chunk shorter than a header that starts like one; a kData follows
    kData,     // relayed data (relay it only while relaying is enabled)
};

struct ProxyChunkEvent {
    ProxyChunkKind kind = ProxyChunkKind::kData;
    // kData: the bytes to relay; kInitAck, kClose, kSkipped: the body;
    // kIncomplete: the message's bytes so far, header included.
    PacketPtr packet;
    // Type field of the header, for the control kinds.
    uint16_t msgType = 0;
    std::optional<InitAck> initAck;
    std::optional<std::string> closeReason;
};

// Classifies one chunk from the tunnel server, step by step. A control
// message is recognised only at the start of a chunk; bytes after one are
// copied once into a new buffer and classified in turn. The chunk itself is
// consumed in place (its header bytes removed, its tail cut to the body).
//
// A connection has one init-ack: once it is taken (before this chunk, or by
// an accepted init-ack in it), what looks like another one is the
// destination's data and comes whole as kData.
//
//   ProxyChunkReader reader(chunk, initAckTaken);
//   ProxyChunkEvent event;
//   while (reader.Next(event)) { ... act, or stop reading ... }
class ProxyChunkReader {
public:
    explicit ProxyChunkReader(PacketPtr chunk, bool initAckTaken = false);

    // The next outcome; false once the chunk is used up. keepIncomplete: a
    // message cut off at the chunk's end (a piece of a header, or a body
    // short of its length) that one packet buffer can hold whole is reported
    // as kIncomplete, to be joined with the bytes that follow, instead of as
    // kSlice or kPartial.
    bool Next(ProxyChunkEvent& event, bool keepIncomplete = false);

private:
    void ReadControl(ProxyChunkEvent& event, bool keepIncomplete);
    void ReadOther(ProxyChunkEvent& event, bool keepIncomplete);

    PacketPtr current_;
    bool initAckTaken_;
    bool dataAfterSlice_ = false;
};

}  // namespace zel
