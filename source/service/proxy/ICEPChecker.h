#pragma once

#include <cstdint>

#include "buffer/QMPacketBuffer.h"

namespace zel {

// Follows one direction of a relayed Ice stream piece by piece and tells
// whether it still reads as whole Ice messages (14-byte header with magic
// "IceP" and a little-endian message size at offset 10). Bodies are passed
// over by arithmetic; only a header cut at a piece's end is copied.
class ICEPChecker {
public:
    static constexpr uint32_t kIceHeaderSize = 14;

    // Examines the first size bytes of piece (never more than it holds).
    // False: framing broken; the checker is back in its initial state.
    bool Check(uint32_t size, const PacketPtr& piece);
    // Back to the initial state: expecting a message header.
    void Reset();

    // Body bytes of the current message not yet seen.
    uint32_t Remaining() const { return remaining; }
    // Bytes held of a header cut at the end of the previous piece.
    size_t PartialHeaderSize() const { return partialHeader ? partialHeader->Size() : 0; }

private:
    friend class ICEPCheckerTestPeer;

    bool CompleteHeader(const uint8_t*& p, uint32_t& n);
    bool Walk(const uint8_t* p, uint32_t n);
    // Takes a header from 14 bytes: false when it is no valid header.
    bool StartMessage(const uint8_t* header);

    uint32_t remaining = 0;
    PacketPtr partialHeader;
};

}  // namespace zel
