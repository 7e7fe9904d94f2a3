#pragma once

#include <cstddef>
#include <cstdint>

#include "log/QMException.h"

namespace zel {

// Direction in which a record routine runs over a view.
enum class RecordDirection { kWrite, kRead };

// Four pointers and two flags over bytes owned elsewhere: the header of every
// packet buffer, and on its own a short-lived window into another buffer.
//
//   begin <= head <= tail <= end; data is [head, tail)
//   head room = head - begin, tail room = end - tail
//
// Typed writes go to `tail` (tailWrite != 0) or in front of `head`
// (tailWrite == 0); typed reads come from `head` (headRead != 0) or from just
// before `tail` (headRead == 0). Integers are big-endian. Append always moves
// `tail`, Consume always moves `head`. A failing typed operation throws
// QMException(-1) and leaves the view unchanged.
class QMPacketView {
public:
    QMPacketView(uint8_t* first, uint8_t* dataBegin, uint8_t* dataEnd, uint8_t* last);

    QMPacketView& Write(uint8_t value);
    QMPacketView& Write(uint16_t value);
    QMPacketView& Write(uint64_t value);
    QMPacketView& Read(uint8_t& value);
    QMPacketView& Read(uint16_t& value);
    QMPacketView& Read(uint64_t& value);

    // Copies len bytes to tail; false (and no change) when they do not fit.
    bool Append(const void* source, size_t len);
    // Drops n bytes at head; false (and no change) when fewer are held.
    bool Consume(size_t n);

    // A fixed-size record: Record::kPackedSize and
    // void Serialize(QMPacketView&, RecordDirection). In place (flag set) the
    // routine runs on this view and stops quietly at the first field that does
    // not fit; otherwise it runs on a window of exactly kPackedSize bytes in
    // front of head (write) or at the end of the data (read).
    template <typename Record>
    QMPacketView& WriteRecord(Record& record);
    template <typename Record>
    QMPacketView& ReadRecord(Record& record);

    uint8_t* Data() const { return head; }
    size_t Size() const { return static_cast<size_t>(tail - head); }
    size_t HeadRoom() const { return static_cast<size_t>(head - begin); }
    size_t TailRoom() const { return static_cast<size_t>(end - tail); }

    uint8_t* begin;
    uint8_t* head;
    uint8_t* tail;
    uint8_t* end;
    int32_t tailWrite;
    int32_t headRead;

private:
    uint8_t* WriteSlot(size_t width);
    const uint8_t* ReadSlot(size_t width);
    static void ThrowIf(bool failed, const char* message);
    static void ThrowSizeMismatch();

    template <typename Record>
    static void RunRoutine(Record& record, QMPacketView& view, RecordDirection direction);
};

template <typename Record>
void QMPacketView::RunRoutine(Record& record, QMPacketView& view, RecordDirection direction) {
    try {
        record.Serialize(view, direction);
    } catch (const QMException&) {
        // An incomplete record just stops after its last whole field.
    }
}

template <typename Record>
QMPacketView& QMPacketView::WriteRecord(Record& record) {
    constexpr size_t n = Record::kPackedSize;
    if (tailWrite) {
        RunRoutine(record, *this, RecordDirection::kWrite);
        return *this;
    }
    ThrowIf(HeadRoom() < n, "head space not enough!");
    QMPacketView window(begin, head - n, head - n, head);
    RunRoutine(record, window, RecordDirection::kWrite);
    if (window.Size() != n) ThrowSizeMismatch();
    head -= n;
    return *this;
}

template <typename Record>
QMPacketView& QMPacketView::ReadRecord(Record& record) {
    constexpr size_t n = Record::kPackedSize;
    if (headRead) {
        RunRoutine(record, *this, RecordDirection::kRead);
        return *this;
    }
    ThrowIf(Size() < n, "data size not enough!");
    QMPacketView window(head, tail - n, tail, tail);
    RunRoutine(record, window, RecordDirection::kRead);
    if (window.Size() != 0) ThrowSizeMismatch();
    tail -= n;
    return *this;
}

// Writes or reads one field, as the routine's direction says.
template <typename Value>
inline void SerializeField(QMPacketView& view, RecordDirection direction, Value& value) {
    if (direction == RecordDirection::kWrite) {
        view.Write(value);
    } else {
        view.Read(value);
    }
}

}  // namespace zel
