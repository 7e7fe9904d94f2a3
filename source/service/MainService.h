#pragma once

#include <atomic>
#include <functional>

#include <boost/asio/io_service.hpp>
#include <boost/thread/thread.hpp>

#include "frame/GlobalModule.h"

namespace zel {

// Owns the library's one event loop and the worker thread that drives it.
// Every socket, timer and handler of the library lives on this loop, so all
// of them run on the worker thread, one at a time.
class MainService : public GlobalModule {
public:
    MainService();
    ~MainService() override;

    MainService(const MainService&) = delete;
    MainService& operator=(const MainService&) = delete;

    // Starts the worker thread.
    bool start() override;
    // Ends the worker thread; returns only once it has ended, so that nothing
    // a handler uses is destroyed under it.
    void stop() override;
    boost::asio::io_service& GetIoService() { return ioService_; }

    // Cuts the current pass short; queued handlers still run afterwards.
    void Reset();

    // Runs work on the worker thread and waits until it has run; runs it
    // right here when called on the worker thread or when no worker polls.
    // For host threads that must touch loop-owned objects (timers, sockets).
    void RunInLoop(const std::function<void()>& work);

    // The join deadline of stop.
    static constexpr unsigned kJoinDeadlineMs = 1000;

private:
    void WorkThread();
    void RunPass();
    bool OnWorkerThread() const;

    boost::asio::io_service ioService_;
    boost::asio::io_service::work work_;
    boost::thread worker_;
    std::atomic<bool> polling_{false};
    std::atomic<bool> stopping_{false};
};

// The loop of the process-wide service. Only valid while the library is set
// up (a QMException otherwise); every object that needs the loop takes it
// from here.
boost::asio::io_service& GetIoService();

}  // namespace zel
