#include "buffer/PacketPool.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZEL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZEL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZEL_POISON(p, n) ((void)(p), (void)(n))
#define ZEL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zel {
namespace {

struct FreeBlock {
    FreeBlock* next;
};

// Plain data, so that it stays usable while the thread's objects are being
// destroyed: a buffer released then goes straight back to the heap.
struct FreeList {
    FreeBlock* head;
    size_t count;
    bool caching;
    bool closed;
};

thread_local FreeList tList{nullptr, 0, false, false};

// Gives the thread's blocks back when the thread ends.
struct ListReaper {
    ListReaper() = default;
    ListReaper(const ListReaper&) = delete;
    ListReaper& operator=(const ListReaper&) = delete;
    ~ListReaper() {
        tList.closed = true;
        while (tList.head != nullptr) {
            FreeBlock* block = tList.head;
            ZEL_UNPOISON(block, PacketPool::kBlockBytes);
            tList.head = block->next;
            ::operator delete(block);
        }
        tList.count = 0;
    }
};

thread_local ListReaper tReaper;

}  // namespace

void* PacketPool::Allocate(size_t bytes) {
    if (bytes > kBlockBytes) return ::operator new(bytes);
    FreeList& list = tList;
    FreeBlock* block = list.head;
    if (block == nullptr) return ::operator new(kBlockBytes);
    ZEL_UNPOISON(block, kBlockBytes);
    list.head = block->next;
    --list.count;
    return block;
}

void PacketPool::Free(void* block, size_t bytes) noexcept {
    FreeList& list = tList;
    if (bytes > kBlockBytes || !list.caching || list.closed || list.count >= kCachedBlocks) {
        ::operator delete(block);
        return;
    }
    if (list.head == nullptr) (void)&tReaper;  // registers the reaper of this thread's list
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    freed->next = list.head;
    ZEL_POISON(freed, kBlockBytes);
    list.head = freed;
    ++list.count;
}

void PacketPool::CacheOnThisThread() noexcept { tList.caching = true; }

size_t PacketPool::Cached() noexcept { return tList.count; }

}  // namespace zel
