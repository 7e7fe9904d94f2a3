/*
 * Checks that LazySignal works before anything is connected, stops calling a disconnected slot,
 * and keeps every slot when several threads make the first connection together.
 */
#include "transport/LazySignal.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Signal = zel::LazySignal<void(int)>;

TEST(LazySignalTest, EmittingWhatNothingConnectedDoesNothing) {
    Signal signal;
    signal(5);  // no signal made, nothing to call
    int sum = 0;
    signal.connect([&sum](int value) { sum += value; });
    signal.connect([&sum](int value) { sum += 10 * value; });
    signal(2);
    // Both slots saw the 2: 2 + 10 * 2 = 22. The earlier 5 left no trace.
    EXPECT_EQ(sum, 22);
}

TEST(LazySignalTest, DisconnectedSlotIsNotCalled) {
    Signal signal;
    int calls = 0;
    boost::signals2::connection connection = signal.connect([&calls](int) { ++calls; });
    signal(1);
    connection.disconnect();
    signal(1);
    EXPECT_EQ(calls, 1);
}

// Threads that connect at the same moment share one signal: every slot
// is called.
TEST(LazySignalTest, ConcurrentFirstConnectsAllLand) {
    constexpr int kThreads = 8;
    Signal signal;
    std::atomic<int> calls{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread spins until go is set, so that the connects overlap instead of following the
        // thread starts one by one.
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            signal.connect([&calls](int) { ++calls; });
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    // One emit after all joins adds one per slot, so a lost connection leaves the count below 8.
    signal(0);
    EXPECT_EQ(calls.load(), kThreads);
}

}  // namespace
