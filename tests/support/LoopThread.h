#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_service.hpp>
#include <boost/optional.hpp>

namespace zeltest {

// An io_service run by one thread of its own, as the library's worker runs
// its loop. Tests do all socket work on it through Run, so the sockets are
// touched by one thread only.
class LoopThread {
public:
    static constexpr int kWaitMs = 5000;

    LoopThread();
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    boost::asio::io_service& Service() { return service_; }

    // Runs work on the loop thread and waits for it; false (and a test
    // failure) when it has not finished within timeoutMs.
    bool Run(std::function<void()> work, int timeoutMs = kWaitMs);
    // Evaluates condition on the loop thread until it holds; false when it
    // still does not after timeoutMs.
    bool WaitUntil(std::function<bool()> condition, int timeoutMs = kWaitMs);
    // Releases the work guard, stops the loop and joins. Idempotent.
    void Stop();

    // Exceptions that escaped a handler into the loop (the loop goes on).
    int EscapedCount() const { return escaped_.load(); }
    std::string LastEscaped() const;

private:
    void Loop();

    boost::asio::io_service service_;
    boost::optional<boost::asio::io_service::work> work_;
    std::atomic<int> escaped_{0};
    mutable std::mutex mutex_;
    std::string lastEscaped_;
    std::thread thread_;
};

}  // namespace zeltest
