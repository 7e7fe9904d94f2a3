#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace zel {
namespace server {

// One event loop per thread. A connection's objects live on one loop, so
// its handlers never hop threads and need no strand; the loops share only
// the session store, the live set and the counters, which lock or are
// atomic.
class LoopPool {
public:
    explicit LoopPool(unsigned loops);

    // The loop of the listeners, signals and timers of the server itself.
    boost::asio::io_context& First() { return *loops_.front(); }
    // The loop for a new connection: each in turn.
    boost::asio::io_context::executor_type NextExecutor();
    // Runs every loop, one on the calling thread, until Stop.
    void Run();
    // Callable from any loop's thread.
    void Stop();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    // Executors that track work: a loop with no connection on it runs on
    // until Stop.
    std::vector<boost::asio::any_io_executor> keepRunning_;
    std::atomic<size_t> next_{0};
};

}  // namespace server
}  // namespace zel
