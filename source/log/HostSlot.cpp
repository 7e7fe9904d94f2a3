#include "log/HostSlot.h"

#include <chrono>
#include <thread>

namespace zel {
namespace {

// Host calls are short; spin politely first, then sleep between checks.
constexpr int kYieldRounds = 64;
constexpr std::chrono::microseconds kWaitStep(200);

thread_local int tHostDepth = 0;

}  // namespace

HostSlot::Use::Use(HostSlot& slot) : slot_(slot) {
    // The count's increment and the epoch's recheck pair with Install's epoch
    // move and count check: each side must see the other's write first, which
    // only seq_cst orders. The first epoch read is only a guess the recheck
    // confirms, and the object is published before the epoch moves.
    for (;;) {
        parity_ = slot_.epoch_.load(std::memory_order_relaxed) & 1u;
        slot_.calls_[parity_].fetch_add(1, std::memory_order_seq_cst);
        if ((slot_.epoch_.load(std::memory_order_seq_cst) & 1u) == parity_) break;
        slot_.calls_[parity_].fetch_sub(1, std::memory_order_relaxed);  // an install moved on meanwhile
    }
    object_ = slot_.object_.load(std::memory_order_acquire);
    ++tHostDepth;
}

HostSlot::Use::~Use() {
    --tHostDepth;
    slot_.calls_[parity_].fetch_sub(1, std::memory_order_release);  // the call ends before Install returns
}

void HostSlot::Install(void* object) {
    if (InsideHostCode()) {
        object_.store(object, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> lock(installing_);
    object_.store(object, std::memory_order_release);
    const unsigned old = epoch_.fetch_add(1, std::memory_order_seq_cst) & 1u;
    for (int round = 0; calls_[old].load(std::memory_order_seq_cst) != 0; ++round) {
        if (round < kYieldRounds) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(kWaitStep);
        }
    }
}

bool HostSlot::InsideHostCode() { return tHostDepth > 0; }

}  // namespace zel
