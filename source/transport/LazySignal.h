#pragma once

#include <atomic>
#include <memory>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

namespace zel {

// A Signals2 signal made only when the first slot is connected: a socket
// carries five kinds of event and most sockets connect two or three, so the
// rest cost a pointer each instead of a signal's allocations. Connecting may
// happen on any thread; emitting one that nothing ever connected does
// nothing.
template <typename Signature>
class LazySignal {
public:
    using SignalType = boost::signals2::signal<Signature>;
    using slot_type = typename SignalType::slot_type;

    LazySignal() = default;
    LazySignal(const LazySignal&) = delete;
    LazySignal& operator=(const LazySignal&) = delete;
    ~LazySignal() { delete made.load(); }

    boost::signals2::connection connect(const slot_type& slot) { return Made().connect(slot); }

    template <typename... Args>
    void operator()(Args&&... args) {
        if (SignalType* signal = made.load(std::memory_order_acquire)) (*signal)(std::forward<Args>(args)...);
    }

private:
    SignalType& Made() {
        SignalType* signal = made.load(std::memory_order_acquire);
        if (signal != nullptr) return *signal;
        std::unique_ptr<SignalType> fresh(new SignalType);
        if (made.compare_exchange_strong(signal, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
        return *signal;  // another thread made it first
    }

    std::atomic<SignalType*> made{nullptr};
};

}  // namespace zel
