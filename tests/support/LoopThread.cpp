/*
 * Runs an io_service on a private thread and lets a test hand it work and wait for the outcome.
 * Run posts a callable and blocks on a future, WaitUntil repeats Run until a condition holds, and
 * Loop re-enters the service after an exception until Stop ends it.
 */
#include "support/LoopThread.h"

#include <chrono>
#include <exception>
#include <future>
#include <functional>
#include <memory>

#include <boost/utility/in_place_factory.hpp>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace zeltest {

LoopThread::LoopThread() : work_(boost::in_place(std::ref(service_))), thread_([this] { Loop(); }) {}

LoopThread::~LoopThread() { Stop(); }

void LoopThread::Loop() {
    for (;;) {
        try {
            // run() returns normally once stopped or out of work; after an exception it may be
            // called again without a reset.
            service_.run();
            return;
        } catch (const std::exception& error) {
            std::lock_guard<std::mutex> lock(mutex_);
            lastEscaped_ = error.what();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            lastEscaped_ = "unknown";
        }
        ++escaped_;
    }
}

std::string LoopThread::LastEscaped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastEscaped_;
}

// Called on the loop thread itself this can only time out, because the posted work waits behind
// its caller.
bool LoopThread::Run(std::function<void()> work, int timeoutMs) {
    // Shared with the handler, which may still run after a timed-out wait has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    boost::asio::post(service_, [work = std::move(work), done] {
        // Signalled even when work throws (the exception goes on into the loop).
        struct Signal {
            std::promise<void>& promise;
            ~Signal() { promise.set_value(); }
        } signal{*done};
        work();
    });
    const bool inTime = finished.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    if (!inTime) ADD_FAILURE() << "loop work did not finish within " << timeoutMs << " ms";
    return inTime;
}

bool LoopThread::WaitUntil(std::function<bool()> condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool holds = false;
        if (!Run([&] { holds = condition(); }, timeoutMs)) return false;
        if (holds) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void LoopThread::Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    // Handlers still queued are not run; without this call run() would finish them first.
    service_.stop();
    thread_.join();
}

}  // namespace zeltest
