#pragma once

#include <atomic>
#include <memory>

#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "log/HostSlot.h"

class ZELCQMClientCallback;

namespace zel {

class MainFrame;
class MainService;

// The library's process-wide state behind the exports.
//
// Locks, always taken in this order: globalLock (serialises the lifecycle
// exports), the frame's own lock, the manager's locks. The worker thread
// takes none of them. setupGuard protects only the service and frame
// pointers against the query exports, which take no global lock and may run
// while ZELClientClean deletes what they would read.
class ProcessState {
public:
    static ProcessState& Instance();

    // The host callback object; reach it through WithClientCallback.
    HostSlot callback;
    std::atomic<int> initialised{0};
    std::atomic<int> running{0};
    boost::mutex globalLock;

    // Creates the service (unless one is left from a failed set-up) and the
    // frame. Caller holds globalLock.
    void CreateFrame();
    // Deletes the frame, then the service. Caller holds globalLock and has
    // joined the worker thread.
    void DestroyFrame();

    // Owner-side access: the caller holds globalLock, or runs on the worker
    // thread (which only exists while both objects do).
    MainFrame* Frame() const { return frame_.get(); }
    MainService* Service() const { return service_.get(); }

    // Runs work with the frame of a finished set-up; false (work not run)
    // before ZELClientInit or after ZELClientClean. Safe from any thread.
    template <typename Work>
    bool WithFrame(Work&& work) {
        boost::shared_lock<boost::shared_mutex> guard(setupGuard_);
        if (!initialised.load() || !frame_) return false;
        work(*frame_);
        return true;
    }

private:
    ProcessState() = default;

    boost::shared_mutex setupGuard_;
    std::unique_ptr<MainService> service_;
    std::unique_ptr<MainFrame> frame_;
};

// Runs work with the installed host callback, as one host call (replacing
// the callback waits for it, and exports called from it refuse); false
// (work not run) when none is installed.
template <typename Work>
bool WithClientCallback(Work&& work) {
    HostSlot& slot = ProcessState::Instance().callback;
    if (!slot.Installed()) return false;  // per data block: skip the Use when there is nothing to call
    HostSlot::Use use(slot);
    auto* callback = static_cast<ZELCQMClientCallback*>(use.Object());
    if (callback == nullptr) return false;
    work(*callback);
    return true;
}

// True between ZELClientStart and ZELClientStop / ZELClientClean.
inline bool LibraryRunning() { return ProcessState::Instance().running.load() != 0; }

}  // namespace zel
