#include "service/proxy/SentHistory.h"

namespace zel {

bool SentHistory::Record(const PacketPtr& block) {
    bytes += static_cast<uint32_t>(block->Size());
    while (bytes > kHistoryLimit) {
        if (entries.empty()) return false;
        const uint32_t oldest = static_cast<uint32_t>(entries.front()->Size());
        entries.pop_front();
        bytes -= oldest;
        dropped += oldest;
    }
    entries.push_back(block);
    return true;
}

SentHistory::ReplayResult SentHistory::Replay(uint32_t n, const Writer& write) const {
    // From the newest entry back to the one that holds the first lacking byte.
    uint32_t sum = 0;
    auto first = entries.end();
    while (first != entries.begin() && sum < n) {
        --first;
        sum += static_cast<uint32_t>((*first)->Size());
    }
    if (sum < n) return {false, sum, ReplayStep::kNone};

    const PacketPtr& entry = *first;
    if (sum == n) {
        if (!write(entry)) return {false, sum, ReplayStep::kFirstWhole};
    } else {
        const size_t skip = sum - n;
        if (!write(MakePacket(entry->Data() + skip, entry->Size() - skip))) {
            return {false, sum, ReplayStep::kFirstPart};
        }
    }
    for (auto newer = std::next(first); newer != entries.end(); ++newer) {
        if (!write(*newer)) return {false, sum, ReplayStep::kNewer};
    }
    return {true, sum, ReplayStep::kNone};
}

void SentHistory::Clear() {
    entries.clear();
    bytes = 0;
}

}  // namespace zel
