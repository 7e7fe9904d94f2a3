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
    for (;;) {
        parity_ = slot_.epoch_.load() & 1u;
        slot_.calls_[parity_].fetch_add(1);
        if ((slot_.epoch_.load() & 1u) == parity_) break;
        slot_.calls_[parity_].fetch_sub(1);  // an install moved on meanwhile
    }
    object_ = slot_.object_.load();
    ++tHostDepth;
}

HostSlot::Use::~Use() {
    --tHostDepth;
    slot_.calls_[parity_].fetch_sub(1);
}

void HostSlot::Install(void* object) {
    if (InsideHostCode()) {
        object_.store(object);
        return;
    }
    std::lock_guard<std::mutex> lock(installing_);
    object_.store(object);
    const unsigned old = epoch_.fetch_add(1) & 1u;
    for (int round = 0; calls_[old].load() != 0; ++round) {
        if (round < kYieldRounds) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(kWaitStep);
        }
    }
}

bool HostSlot::InsideHostCode() { return tHostDepth > 0; }

}  // namespace zel
