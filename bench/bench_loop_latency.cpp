// Time from post() on a host thread to the start of the handler on an idle
// event loop: the library's MainService, and for contrast a loop that polls
// and sleeps 100 ms blind whenever a poll finds nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_service.hpp>

#include "service/MainService.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pause before each measured post, so that the loop has found nothing and
// gone idle. Arg 0: always 3 ms (a quick request/response exchange); arg 1:
// spread over 3..102 ms (arrivals at any point of an idle period).
std::chrono::milliseconds IdleGap(const benchmark::State& state, int64_t iteration) {
    return std::chrono::milliseconds(3 + (state.range(0) == 0 ? 0 : (iteration * 37) % 100));
}

// One measured post: returns seconds from post to handler start.
double PostAndWait(boost::asio::io_service& loop) {
    std::atomic<bool> ran{false};
    Clock::time_point started;
    const Clock::time_point posted = Clock::now();
    loop.post([&] {
        started = Clock::now();
        ran.store(true, std::memory_order_release);
    });
    while (!ran.load(std::memory_order_acquire)) std::this_thread::yield();
    return std::chrono::duration<double>(started - posted).count();
}

void BM_MainServiceIdlePost(benchmark::State& state) {
    zel::MainService service;
    service.start();
    int64_t iteration = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(IdleGap(state, iteration++));
        state.SetIterationTime(PostAndWait(service.GetIoService()));
    }
    service.stop();
}
BENCHMARK(BM_MainServiceIdlePost)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200)->Arg(0);
BENCHMARK(BM_MainServiceIdlePost)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40)->Arg(1);

// The blind form: poll; when nothing ran, sleep 100 ms.
class BlindSleepLoop {
public:
    BlindSleepLoop() : work_(loop_), thread_([this] { Run(); }) {}
    ~BlindSleepLoop() {
        stop_ = true;
        thread_.join();
    }
    boost::asio::io_service& Loop() { return loop_; }

private:
    void Run() {
        while (!stop_) {
            if (loop_.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    boost::asio::io_service loop_;
    boost::asio::io_service::work work_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_BlindSleepIdlePost(benchmark::State& state) {
    BlindSleepLoop loop;
    int64_t iteration = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(IdleGap(state, iteration++));
        state.SetIterationTime(PostAndWait(loop.Loop()));
    }
}
BENCHMARK(BM_BlindSleepIdlePost)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
