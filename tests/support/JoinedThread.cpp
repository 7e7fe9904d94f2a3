/*
 * Runs a callable on a thread started at construction; the stop action is skipped once Join has
 * already collected that thread.
 */
#include "support/JoinedThread.h"

#include <utility>

namespace zeltest {

JoinedThread::JoinedThread(std::function<void()> work, std::function<void()> stop)
    : stop_(std::move(stop)), thread_(std::move(work)) {}

JoinedThread::~JoinedThread() {
    if (!thread_.joinable()) return;
    stop_();
    thread_.join();
}

void JoinedThread::Join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace zeltest
