#pragma once

#include <atomic>
#include <mutex>

namespace zel {

// The pointer to one host object (the logger, the callback) together with
// the calls into it that are still running, so that replacing the object can
// wait until no thread is inside the old one.
//
// Each call registers under the current epoch's parity before it reads the
// pointer; Install stores the new pointer, moves to the next epoch and waits
// until every call registered under the old parity has returned. A call that
// read the old pointer registered before that move, so it is among them.
//
// A thread making such a call is marked as inside host code for its
// duration: the exports refuse to run there (InsideHostCode).
class HostSlot {
public:
    // One call into the installed object. The thread counts as inside host
    // code while the scope lives, and Install waits for the scope to end.
    class Use {
    public:
        explicit Use(HostSlot& slot);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        // The installed object, or null.
        void* Object() const { return object_; }

    private:
        HostSlot& slot_;
        unsigned parity_ = 0;
        void* object_ = nullptr;
    };

    // Installs object (null included). Returns once no thread can still be
    // inside an object installed before, except when called from inside host
    // code: there the waiting could be for the caller itself, so it returns
    // at once.
    void Install(void* object);

    // Whether an object is installed: callers with nothing to call skip the
    // Use (an install racing with the check is seen by the next call).
    bool Installed() const { return object_.load(std::memory_order_acquire) != nullptr; }

    // True while this thread runs host code called by the library.
    static bool InsideHostCode();

private:
    std::atomic<void*> object_{nullptr};
    std::atomic<unsigned> epoch_{0};
    std::atomic<int> calls_[2]{};
    std::mutex installing_;  // one epoch move at a time; never held by a caller of host code
};

}  // namespace zel
