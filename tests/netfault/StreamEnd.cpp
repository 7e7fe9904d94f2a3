/*
 * Runs a sending and a receiving thread over one non-blocking socket. The mutex guards the
 * received bytes, read times and the released and closed flags, and the condition variable
 * announces their changes to the waiting methods. The stop flag is atomic because both loops check
 * it without the lock, at least once per poll interval when idle.
 */
#include "StreamEnd.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace zeltest {
namespace {

constexpr int kPollMs = 50;
constexpr size_t kChunk = 65536;

bool Ready(int fd, short events) {
    pollfd entry{fd, events, 0};
    // Errors and hang-ups also make poll return a positive count, so the send or recv that follows
    // gets to report them.
    return ::poll(&entry, 1, kPollMs) > 0;
}

bool Retryable() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

// holdAt is clamped to the stream's length: 500 for a 100-byte stream becomes 100, and the writer
// finishes without waiting for a release.
StreamEnd::StreamEnd(SocketFd fd, std::string out, size_t holdAt)
    : fd_(std::move(fd)), out_(std::move(out)), holdAt_(std::min(holdAt, out_.size())) {
    SetNonBlocking(fd_.Get());
    writer_ = std::thread([this] { Write(); });
    reader_ = std::thread([this] { Read(); });
}

StreamEnd::~StreamEnd() {
    stop_ = true;
    changed_.notify_all();
    writer_.join();
    reader_.join();
}

void StreamEnd::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

void StreamEnd::Write() {
    size_t sent = 0;
    while (sent < out_.size() && !Stopping()) {
        // Sends are capped at the hold point, so sent meets it exactly: with holdAt 100000, full
        // sends of 65536 and 34464 bytes lead here.
        if (sent == holdAt_) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!changed_.wait_for(lock, std::chrono::milliseconds(kPollMs), [this] { return released_ || Stopping(); })) {
                continue;
            }
            // The wait also ends on stopping, in which case the held part must not go out.
            if (!released_) return;
        }
        const size_t limit = sent < holdAt_ ? holdAt_ : out_.size();
        if (!Ready(fd_.Get(), POLLOUT)) continue;
        const ssize_t n = ::send(fd_.Get(), out_.data() + sent, std::min(kChunk, limit - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (!Retryable()) {
            return;
        }
    }
}

void StreamEnd::Read() {
    std::vector<char> buffer(kChunk);
    while (!Stopping()) {
        if (!Ready(fd_.Get(), POLLIN)) continue;
        const ssize_t n = ::recv(fd_.Get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && Retryable()) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Zero is the peer's orderly end, a negative value here a lasting error such as a reset;
        // both count as closed.
        if (n <= 0) {
            closed_ = true;
            changed_.notify_all();
            return;
        }
        in_.append(buffer.data(), static_cast<size_t>(n));
        readTimes_.push_back(MonotonicMs());
        changed_.notify_all();
    }
}

size_t StreamEnd::Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_.size();
}

bool StreamEnd::WaitReceived(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts everything since the start, so bytes that came before the call satisfy it at once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return in_.size() >= count; });
}

bool StreamEnd::WaitClosed(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return closed_; });
}

std::string StreamEnd::In() {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_;
}

int64_t StreamEnd::FirstReadSince(int64_t since) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Times are appended in ascending order, so the first match is the earliest: reads at 100, 250
    // and 400 with since 200 give 250.
    const auto found = std::find_if(readTimes_.begin(), readTimes_.end(), [&](int64_t at) { return at >= since; });
    return found == readTimes_.end() ? -1 : *found;
}

}  // namespace zeltest
