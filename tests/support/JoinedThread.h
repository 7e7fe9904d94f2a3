#pragma once

#include <functional>
#include <thread>

namespace zeltest {

// A test's helper thread that is joined on every way out of the test: the
// destructor first runs the stop action, which must make the thread's
// blocking work return (shut down the socket it writes to, set its flag),
// then joins. A failed ASSERT that leaves the test body early so fails the
// test instead of ending the program in std::terminate.
class JoinedThread {
public:
    JoinedThread(std::function<void()> work, std::function<void()> stop);
    ~JoinedThread();
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

    // Waits for the work to end by itself (the stop action is not run).
    void Join();

private:
    std::function<void()> stop_;
    std::thread thread_;
};

}  // namespace zeltest
