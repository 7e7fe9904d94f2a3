/*
 * Replaces the global operator new and delete of the whole program, with thread-local flags that
 * let FailNextAllocation make one allocation fail on its own thread.
 */
#include "transport/FailingAllocation.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool tArmed = false;
thread_local bool tFailed = false;

void* Allocate(std::size_t size) {
    if (tArmed) {
        // Disarmed before the throw, so that code handling the failure can allocate again.
        tArmed = false;
        tFailed = true;
        throw std::bad_alloc();
    }
    // malloc may return null for size 0, while operator new has to return a usable pointer or
    // throw.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace zeltest {

FailNextAllocation::FailNextAllocation() {
    tFailed = false;
    tArmed = true;
}

FailNextAllocation::~FailNextAllocation() { tArmed = false; }

bool FailNextAllocation::Failed() const { return tFailed; }

}  // namespace zeltest
