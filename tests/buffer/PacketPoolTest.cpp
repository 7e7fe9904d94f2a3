#include "buffer/PacketPool.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffer/QMPacketBuffer.h"

namespace {

using zel::PacketPool;
using zel::PacketPtr;

// Empties this thread's list, so that a test starts from a known count.
void DrainThisThread() {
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

// A buffer let go on another thread goes to that thread's list, which is
// given back when the thread ends (a leak check sees it otherwise).
TEST(PacketPoolTest, BufferReleasedElsewhereJoinsThatThreadsList) {
    DrainThisThread();
    PacketPtr buf = zel::NewPacket();
    size_t cachedThere = 0;
    std::thread other([&buf, &cachedThere] {
        buf.reset();
        cachedThere = PacketPool::Cached();
    });
    other.join();
    EXPECT_EQ(cachedThere, 1u);
    EXPECT_EQ(PacketPool::Cached(), 0u);
}

}  // namespace
