/*
 * Moves big-endian integers and raw bytes in and out of a packet by shifting head and tail over
 * memory the view does not own. A typed Write or Read first asks WriteSlot or ReadSlot for a span:
 * that call checks the room, moves the pointer and returns the address, and the byte loops then
 * fill or decode it. Since the check precedes the move, a throw leaves both pointers where they
 * were. Append and Consume ignore the direction flags and report a shortage by returning false.
 */
#include "buffer/QMPacketView.h"

#include "log/QMException.h"

#include <cstring>

namespace zel {
namespace {

constexpr int kBufferErrorCode = -1;

void StoreBigEndian(uint8_t* at, uint64_t value, size_t width) {
    // Runs from the last byte back, low bits first: 0x1234 in width 2 puts 0x34 at at[1], then
    // 0x12 at at[0].
    for (size_t i = width; i > 0; --i) {
        at[i - 1] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t LoadBigEndian(const uint8_t* at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | at[i];
    return value;
}

}  // namespace

QMPacketView::QMPacketView(uint8_t* first, uint8_t* dataBegin, uint8_t* dataEnd, uint8_t* last)
    : begin(first), head(dataBegin), tail(dataEnd), end(last), tailWrite(1), headRead(1) {}

void QMPacketView::ThrowIf(bool failed, const char* message) {
    if (failed) throw QMException(message, kBufferErrorCode);
}

void QMPacketView::ThrowSizeMismatch() {
    throw QMException("sizeof is not euqual to packserialize size.", kBufferErrorCode);
}

uint8_t* QMPacketView::WriteSlot(size_t width) {
    if (tailWrite) {
        ThrowIf(TailRoom() < width, "tail space not enough!");
        uint8_t* at = tail;
        tail += width;
        return at;
    }
    ThrowIf(HeadRoom() < width, "head space not enough!");
    // Writes at the head stack up in reverse: after writing a and then b, b lies in front of a.
    head -= width;
    return head;
}

const uint8_t* QMPacketView::ReadSlot(size_t width) {
    ThrowIf(Size() < width, "data size not enough!");
    if (headRead) {
        const uint8_t* at = head;
        head += width;
        return at;
    }
    tail -= width;
    return tail;
}

QMPacketView& QMPacketView::Write(uint8_t value) {
    StoreBigEndian(WriteSlot(1), value, 1);
    return *this;
}

QMPacketView& QMPacketView::Write(uint16_t value) {
    StoreBigEndian(WriteSlot(2), value, 2);
    return *this;
}

QMPacketView& QMPacketView::Write(uint64_t value) {
    StoreBigEndian(WriteSlot(8), value, 8);
    return *this;
}

QMPacketView& QMPacketView::Read(uint8_t& value) {
    value = static_cast<uint8_t>(LoadBigEndian(ReadSlot(1), 1));
    return *this;
}

QMPacketView& QMPacketView::Read(uint16_t& value) {
    value = static_cast<uint16_t>(LoadBigEndian(ReadSlot(2), 2));
    return *this;
}

QMPacketView& QMPacketView::Read(uint64_t& value) {
    value = LoadBigEndian(ReadSlot(8), 8);
    return *this;
}

bool QMPacketView::Append(const void* source, size_t len) {
    if (len > TailRoom()) return false;
    // memcpy must not get a null source even for zero bytes, so an empty append skips it.
    if (len > 0) std::memcpy(tail, source, len);
    tail += len;
    return true;
}

bool QMPacketView::Consume(size_t n) {
    if (n > Size()) return false;
    head += n;
    return true;
}

}  // namespace zel
