/*
 * Follows the message framing of a byte stream handed over in arbitrary pieces and returns false
 * when it breaks. Between calls, remaining holds the body bytes still due and partialHeader a
 * header cut off by the end of a piece; the two are not pending together. Check first completes
 * such a header, then Walk steps from message to message. Each failure resets both, so the next
 * piece is expected to begin with a header.
 */
#include "service/proxy/ICEPChecker.h"

#include <algorithm>
#include <cstring>

#include "log/Assert.h"

namespace zel {
namespace {

constexpr uint8_t kIceMagic[4] = {'I', 'c', 'e', 'P'};
constexpr size_t kIceSizeOffset = 10;
// Where the impossible states are reported.
constexpr const char* kUnitFile = "ICEPChecker.cpp";
constexpr int kLineBodyWithPartialHeader = 20;
constexpr int kLineOverlongPartialHeader = 26;

bool IsMagic(const uint8_t* at) { return std::memcmp(at, kIceMagic, sizeof kIceMagic) == 0; }

// Reads the size least significant byte first: 0x20 0x01 0x00 0x00 is 0x120, or 288.
uint32_t MessageSize(const uint8_t* header) {
    const uint8_t* at = header + kIceSizeOffset;
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
}

}  // namespace

bool ICEPChecker::Check(uint32_t size, const PacketPtr& piece) {
    const uint8_t* p = piece ? piece->Data() : nullptr;
    uint32_t n = piece ? static_cast<uint32_t>(std::min<size_t>(size, piece->Size())) : 0;
    if (partialHeader) {
        if (!CompleteHeader(p, n)) return false;
        if (partialHeader) return true;  // still short of a whole header
    }
    return Walk(p, n);
}

void ICEPChecker::Reset() {
    partialHeader.reset();
    remaining = 0;
}

// Adds the piece's first bytes to a header cut off before; leaves
// partialHeader set while the header is still incomplete.
bool ICEPChecker::CompleteHeader(const uint8_t*& p, uint32_t& n) {
    if (remaining != 0) {
        ZEL_ASSERT_AT(false, kUnitFile, kLineBodyWithPartialHeader);
        Reset();
        return false;
    }
    const size_t held = partialHeader->Size();
    if (held >= kIceHeaderSize) {
        ZEL_ASSERT_AT(false, kUnitFile, kLineOverlongPartialHeader);
        Reset();
        return false;
    }
    const uint32_t need = static_cast<uint32_t>(kIceHeaderSize - held);
    if (n < need) {
        partialHeader->Append(p, n);
        return true;
    }
    partialHeader->Append(p, need);
    // Moving the header out clears partialHeader, which tells Check to go on to Walk with the rest
    // of the piece.
    const PacketPtr header = std::move(partialHeader);
    if (!StartMessage(header->Data())) return false;
    p += need;
    n -= need;
    return true;
}

bool ICEPChecker::Walk(const uint8_t* p, uint32_t n) {
    for (;;) {
        if (remaining > 0) {
            // A header where body bytes were expected: bytes were lost.
            if (n >= kIceHeaderSize && IsMagic(p)) {
                Reset();
                return false;
            }
            // A piece that ends exactly with the body also returns here, leaving remaining at 0 so
            // that the next piece starts with a header.
            if (n <= remaining) {
                remaining -= n;
                return true;
            }
            p += remaining;
            n -= remaining;
            remaining = 0;
            continue;
        }
        // n may be 0 here, after a message without a body; the empty buffer then collects the
        // whole next header.
        if (n < kIceHeaderSize) {
            partialHeader = NewPacket();
            partialHeader->Append(p, n);
            return true;
        }
        if (!StartMessage(p)) return false;
        p += kIceHeaderSize;
        n -= kIceHeaderSize;
    }
}

bool ICEPChecker::StartMessage(const uint8_t* header) {
    const uint32_t size = MessageSize(header);
    // The size includes the header, so a smaller one would make the subtraction below wrap around
    // to a huge body.
    if (!IsMagic(header) || size < kIceHeaderSize) {
        Reset();
        return false;
    }
    remaining = size - kIceHeaderSize;
    return true;
}

}  // namespace zel
