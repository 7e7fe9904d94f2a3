#include "service/MainService.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "buffer/PacketPool.h"
#include "frame/ProcessState.h"
#include "log/FunctionTrace.h"
#include "log/HostLog.h"
#include "log/Log.h"
#include "log/QMLog.h"
#include "platform/TimeSeam.h"

namespace zel {
namespace {

constexpr const char* kWorkThreadName = "MainService::WorkThread";

// The service whose worker thread this is, if any.
thread_local const MainService* tCurrentService = nullptr;

// One piece of work handed to the loop by RunInLoop: run exactly once, by
// the worker or, when the worker has gone, by the waiting caller.
class LoopWork {
public:
    explicit LoopWork(const std::function<void()>& work) : work_(work) {}

    // Runs the work unless someone already took it.
    void Run() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (taken_) return;
            taken_ = true;
        }
        struct Finish {
            LoopWork& self;
            ~Finish() {
                std::lock_guard<std::mutex> lock(self.mutex_);
                self.done_ = true;
                self.finished_.notify_all();
            }
        } finish{*this};
        work_();
    }

    // Waits until the work has run; runs it here if it is still untaken once
    // workerGone() says no one polls any more.
    template <typename Gone>
    void Await(Gone workerGone) {
        constexpr auto kRecheck = std::chrono::milliseconds(10);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            if (!taken_ && workerGone()) {
                lock.unlock();
                Run();
                return;
            }
            finished_.wait_for(lock, kRecheck);
        }
    }

private:
    std::function<void()> work_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool taken_ = false;
    bool done_ = false;
};

}  // namespace

MainService::MainService() : work_(ioService_) {}

MainService::~MainService() = default;

bool MainService::start() {
    stopping_ = false;
    polling_ = true;
    worker_ = boost::thread(&MainService::WorkThread, this);
    return true;
}

void MainService::stop() {
    // Set before the loop is stopped: a pass that undoes a stop with its
    // restart sees it.
    stopping_ = true;
    worker_.interrupt();
    ioService_.stop();
    if (!worker_.joinable()) return;
    const boost::posix_time::ptime deadline =
        boost::posix_time::microsec_clock::universal_time() + TimeSeam::Duration(kJoinDeadlineMs);
    if (worker_.timed_join(deadline)) return;
    ZEL_WARN("MainService thread join time out.");
    // A handler is still running: wait for it rather than destroy the loop
    // and the objects it uses under it.
    worker_.join();
}

void MainService::Reset() {
    FunctionTrace trace("MainService::Reset", nullptr);
    ioService_.stop();
}

void MainService::RunInLoop(const std::function<void()>& work) {
    if (OnWorkerThread() || !polling_) {
        work();
        return;
    }
    const boost::shared_ptr<LoopWork> job = boost::make_shared<LoopWork>(work);
    ioService_.post([job] { job->Run(); });
    job->Await([this] { return !polling_; });
}

bool MainService::OnWorkerThread() const { return tCurrentService == this; }

void MainService::WorkThread() {
    tCurrentService = this;
    PacketPool::CacheOnThisThread();  // the data path's buffers are made and freed here
    ZEL_INFO("MainService::WorkThread start run.");
    while (!stopping_) {
        try {
            RunPass();
        } catch (const boost::thread_interrupted&) {
            break;
        } catch (const QMException& error) {
            LogCaught(kWorkThreadName, error);
        } catch (const boost::system::system_error& error) {
            LogCaught(nullptr, error);
        } catch (const std::exception& error) {
            LogCaught(kWorkThreadName, error);
        } catch (...) {
            // Anything else would end the process from a worker thread.
            LogCaughtUnknown(kUnknownCaught);
        }
    }
    polling_ = false;
}

// One pass: runs handlers as they become ready, blocking while there are
// none, until the loop is stopped (Reset or stop) or a handler throws. An
// idle loop thus sleeps until its next timer or posted work.
void MainService::RunPass() {
    if (ioService_.stopped()) {
        ioService_.restart();
        if (stopping_) return;
    }
    boost::system::error_code error;
    ioService_.run(error);
    if (error) {
        HostLog(kHostError, kLogModule, "[%s]asio service poll error(%d):%s!", kWorkThreadName, error.value(),
                error.message().c_str());
        QMLog::Instance().Log(kLogErr, "asio service poll error(%d):%s!", error.value(), error.message().c_str());
    }
}

boost::asio::io_service& GetIoService() {
    MainService* service = ProcessState::Instance().Service();
    if (service == nullptr) throw QMException("event loop used outside ZELClientInit..ZELClientClean", -1);
    return service->GetIoService();
}

}  // namespace zel
