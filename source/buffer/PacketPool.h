#pragma once

#include <cstddef>
#include <new>

namespace zel {

// Recycles the memory of packet buffers: a block freed on a caching thread
// (the library's worker marks itself) goes to that thread's free list (at
// most kCachedBlocks, the rest back to the heap) and the next buffer made on
// that thread takes it again, so a busy relay allocates nothing in its steady
// state. Blocks freed on any other thread (a host thread destroying library
// objects) go straight back to the heap, so nothing stays cached there.
// Blocks are kBlockBytes; larger requests go straight to the heap. A
// thread's list is released when the thread ends.
class PacketPool {
public:
    static constexpr size_t kBlockBytes = 2048 + 256;
    static constexpr size_t kCachedBlocks = 128;

    static void* Allocate(size_t bytes);
    static void Free(void* block, size_t bytes) noexcept;
    // Makes this thread keep the blocks freed on it.
    static void CacheOnThisThread() noexcept;
    // Blocks waiting in this thread's list.
    static size_t Cached() noexcept;
};

// The standard allocator interface over PacketPool, for allocate_shared:
// the buffer and its shared count come from one pooled block.
template <typename T>
class PacketAllocator {
public:
    using value_type = T;

    PacketAllocator() = default;
    template <typename U>
    PacketAllocator(const PacketAllocator<U>&) noexcept {}

    T* allocate(size_t n) { return static_cast<T*>(PacketPool::Allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { PacketPool::Free(p, n * sizeof(T)); }

    template <typename U>
    bool operator==(const PacketAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const PacketAllocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace zel
