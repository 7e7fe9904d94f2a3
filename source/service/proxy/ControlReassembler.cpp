/*
 * Copies the cut-off start of a control message and later tops it up from the next read; Join
 * dereferences the held packet, so Hold must come first.
 */
#include "service/proxy/ControlReassembler.h"

#include <algorithm>
#include <utility>

namespace zel {

void ControlReassembler::Hold(const PacketPtr& start) { held_ = MakePacket(start->Data(), start->Size()); }

PacketPtr ControlReassembler::Join(PacketPtr& next) {
    PacketPtr joined = std::move(held_);
    const size_t taken = std::min(next->Size(), joined->TailRoom());
    joined->Append(next->Data(), taken);
    next->Consume(taken);
    if (next->Size() == 0) next.reset();
    return joined;
}

}  // namespace zel
