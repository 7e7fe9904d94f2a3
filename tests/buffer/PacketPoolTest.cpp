#include "buffer/PacketPool.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffer/QMPacketBuffer.h"

namespace {

using zel::PacketPool;
using zel::PacketPtr;

// Makes this thread cache, as the worker does, and empties its list, so
// that a test starts from a known count.
void DrainThisThread() {
    PacketPool::CacheOnThisThread();
    std::vector<void*> taken;
    while (PacketPool::Cached() > 0) taken.push_back(PacketPool::Allocate(PacketPool::kBlockBytes));
    for (void* block : taken) ::operator delete(block);
}

TEST(PacketPoolTest, ReleasedBufferIsTakenAgainByTheNextOne) {
    DrainThisThread();
    PacketPtr first = zel::NewPacket();
    const zel::QMPacketBuffer* raw = first.get();
    first.reset();
    EXPECT_EQ(PacketPool::Cached(), 1u);
    const PacketPtr second = zel::MakePacket("abc", 3);
    EXPECT_EQ(second.get(), raw);
    EXPECT_EQ(PacketPool::Cached(), 0u);
    // Recycled, it is a fresh buffer all the same.
    EXPECT_EQ(second->Size(), 3u);
    EXPECT_EQ(second->HeadRoom(), zel::QMPacketBuffer::kHeadRoom);
    EXPECT_EQ(second->TailRoom(), zel::QMPacketBuffer::kPayloadRoom - 3);
}

TEST(PacketPoolTest, ListHoldsAtMostItsBound) {
    DrainThisThread();
    std::vector<PacketPtr> many;
    for (size_t i = 0; i < PacketPool::kCachedBlocks + 10; ++i) many.push_back(zel::NewPacket());
    many.clear();
    EXPECT_EQ(PacketPool::Cached(), PacketPool::kCachedBlocks);
}

TEST(PacketPoolTest, LargerRequestsBypassTheList) {
    DrainThisThread();
    void* large = PacketPool::Allocate(PacketPool::kBlockBytes + 1);
    PacketPool::Free(large, PacketPool::kBlockBytes + 1);
    EXPECT_EQ(PacketPool::Cached(), 0u);
}

// A buffer let go on another thread is kept there only when that thread
// caches (the worker); a cached list is given back when the thread ends (a
// leak check sees it otherwise), and a host thread keeps nothing.
TEST(PacketPoolTest, BufferReleasedElsewhereIsCachedOnlyOnACachingThread) {
    const struct {
        bool caching;
        size_t cachedThere;
    } cases[] = {{true, 1u}, {false, 0u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caching ? "caching thread" : "host thread");
        DrainThisThread();
        PacketPtr buf = zel::NewPacket();
        size_t cachedThere = 0;
        std::thread other([&buf, &cachedThere, caching = c.caching] {
            if (caching) PacketPool::CacheOnThisThread();
            buf.reset();
            cachedThere = PacketPool::Cached();
        });
        other.join();
        EXPECT_EQ(cachedThere, c.cachedThere);
        EXPECT_EQ(PacketPool::Cached(), 0u);
    }
}

}  // namespace
