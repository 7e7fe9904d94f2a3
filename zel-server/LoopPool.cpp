#include "LoopPool.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

namespace zel {
namespace server {

LoopPool::LoopPool(unsigned loops) {
    const unsigned count = std::max(loops, 1u);
    for (unsigned i = 0; i < count; ++i) {
        // Each loop is run by one thread only: Asio may skip its locking.
        loops_.push_back(std::make_unique<boost::asio::io_context>(1));
        // A socket object brings up the loop's reactor now, so its own
        // descriptors exist from the start, not from its first connection.
        boost::asio::ip::tcp::socket reactorNow(*loops_.back());
        keepRunning_.push_back(
            boost::asio::prefer(loops_.back()->get_executor(), boost::asio::execution::outstanding_work.tracked));
    }
}

boost::asio::io_context::executor_type LoopPool::NextExecutor() {
    const size_t index = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[index]->get_executor();
}

void LoopPool::Run() {
    std::vector<std::thread> others;
    for (size_t i = 1; i < loops_.size(); ++i) others.emplace_back([loop = loops_[i].get()] { loop->run(); });
    loops_.front()->run();
    for (auto& thread : others) thread.join();
}

void LoopPool::Stop() {
    for (auto& loop : loops_) loop->stop();
}

}  // namespace server
}  // namespace zel
