/*
 * One acceptor thread takes connections and starts a Serve thread for each, which sends, echoes or
 * records according to the mode. The threads share fds_, received_ and eof_ under mutex_ and
 * signal changed_, on which the Wait calls block with a timeout. Loops poll in short slices so
 * that they notice stop_ soon.
 */
#include "TestDestination.h"

#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zeltest {
namespace {

constexpr int kPollMs = 20;

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

TestDestination::TestDestination(Mode mode, std::string payload, Family family)
    : mode_(mode), payload_(std::move(payload)), listener_(ListenLoopback(family)) {
    port_ = LocalPort(listener_.Get());
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestDestination::~TestDestination() {
    stop_ = true;
    {
        // Shutting the sockets down wakes a Serve thread blocked in send, which would not see
        // stop_ by itself.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor goes first because it appends to threads_, which must not grow during the loop
    // below.
    acceptor_.join();
    for (auto& thread : threads_) thread.join();
}

void TestDestination::AcceptLoop() {
    while (!stop_) {
        pollfd ready{listener_.Get(), POLLIN, 0};
        if (::poll(&ready, 1, kPollMs) <= 0) continue;
        const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again under the lock: a connection accepted during destruction would otherwise
        // be added after the shutdown pass.
        if (stop_) {
            ::close(fd);
            break;
        }
        // Slots are not erased, so the index stays valid and Connections() also counts closed
        // connections.
        const size_t index = fds_.size();
        fds_.push_back(fd);
        threads_.emplace_back([this, fd, index] { Serve(fd, index); });
        changed_.notify_all();
    }
}

void TestDestination::Serve(int fd, size_t index) {
    if (mode_ == Mode::kServe) {
        SendAll(fd, payload_.data(), payload_.size());
        ::shutdown(fd, SHUT_WR);
    }
    char buffer[65536];
    while (!stop_) {
        if (paused_) {
            ::poll(nullptr, 0, kPollMs);
            continue;
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kPollMs) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        // The echo precedes the recording, so once WaitReceived sees these bytes they have already
        // been sent back.
        if (mode_ == Mode::kEcho && !SendAll(fd, buffer, static_cast<size_t>(got))) break;
        if (index == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buffer, static_cast<size_t>(got));
            changed_.notify_all();
        }
    }
    // Closing and clearing the slot under one lock keeps the destructor from shutting down a
    // descriptor number that has been reused.
    std::lock_guard<std::mutex> lock(mutex_);
    if (index == 0) eof_ = true;
    changed_.notify_all();
    ::close(fd);
    fds_[index] = -1;
}

bool TestDestination::WaitFor(const std::function<bool()>& done, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

size_t TestDestination::Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fds_.size();
}

std::string TestDestination::Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool TestDestination::WaitReceived(size_t count, int timeoutMs) {
    return WaitFor([&] { return received_.size() >= count; }, timeoutMs);
}

bool TestDestination::WaitEof(int timeoutMs) {
    return WaitFor([&] { return eof_; }, timeoutMs);
}

}  // namespace zeltest
