/*
 * Moves bytes one way between two non-blocking descriptors, through a pipe with splice or through
 * a buffer with read and write. Open must come before Pump, because it picks the mode and sets up
 * the pipe or buffer. Both modes run the same loop in Move and differ in the two calls passed to
 * it. Once a direction is done or has failed, further Pump calls return that result without
 * touching the descriptors.
 */
#include "RelayDirection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelforward {
namespace {

// Large pipes let one splice move a whole socket buffer; the kernel caps the
// size at /proc/sys/fs/pipe-max-size and keeps its default when refused.
constexpr int kPipeBytes = 1 << 20;
constexpr size_t kCopyBytes = 256 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

bool CanSplice(int fd) {
    struct stat info {};
    // A descriptor that cannot be examined falls back to copying.
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    return S_ISSOCK(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISREG(info.st_mode);
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

RelayDirection::RelayDirection(int source, int sink) : source_(source), sink_(sink) {}

RelayDirection::~RelayDirection() {
    // Only the pipe is closed here; source and sink belong to the caller.
    for (int fd : pipe_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool RelayDirection::Open(std::string& error) {
    if (!CanSplice(source_) || !CanSplice(sink_)) {
        buffer_.resize(kCopyBytes);
        return true;
    }
    if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        pipe_[0] = pipe_[1] = -1;
        return false;
    }
    ::fcntl(pipe_[1], F_SETPIPE_SZ, kPipeBytes);
    return true;
}

RelayDirection::Progress RelayDirection::Fail(const char* stage) {
    // Reads errno, so nothing that may change it can come between the failing call and this one.
    error_ = std::string(stage) + ": " + std::strerror(errno);
    settled_ = true;
    return Progress::kFailed;
}

RelayDirection::Progress RelayDirection::Pump(size_t budget) {
    if (settled_) {
        return error_.empty() ? Progress::kDone : Progress::kFailed;
    }
    const Progress progress = Splicing() ? PumpSplice(budget) : PumpCopy(budget);
    if (progress == Progress::kDone) {
        settled_ = true;
    }
    return progress;
}

template <typename Take, typename Give>
RelayDirection::Progress RelayDirection::Move(size_t budget, Take take, Give give) {
    size_t moved = 0;
    // moved counts delivered bytes and is tested between calls, so a round can pass the budget by
    // up to one chunk.
    while (moved < budget) {
        if (pending_ > 0) {
            const ssize_t n = give();
            if (n > 0) {
                pending_ -= static_cast<size_t>(n);
                offset_ += static_cast<size_t>(n);
                moved += static_cast<size_t>(n);
                delivered_ += static_cast<uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n < 0 && WouldBlock(errno) ? Progress::kBlocked : Fail("write");
        }
        if (sourceEnded_) {
            // Reached with nothing pending, so the sink has had every byte.
            return Progress::kDone;
        }
        const ssize_t n = take();
        if (n > 0) {
            pending_ = static_cast<size_t>(n);
            offset_ = 0;
        } else if (n == 0) {
            sourceEnded_ = true;
        } else if (errno != EINTR) {
            return WouldBlock(errno) ? Progress::kBlocked : Fail("read");
        }
    }
    return Progress::kMore;
}

RelayDirection::Progress RelayDirection::PumpSplice(size_t budget) {
    return Move(
        budget, [this] { return ::splice(source_, nullptr, pipe_[1], nullptr, kPipeBytes, kSpliceFlags); },
        [this] { return ::splice(pipe_[0], nullptr, sink_, nullptr, pending_, kSpliceFlags); });
}

RelayDirection::Progress RelayDirection::PumpCopy(size_t budget) {
    // After a partial write, such as 60 of 100 bytes, offset_ is 60 and pending_ 40, so the next
    // write resumes there.
    return Move(
        budget, [this] { return ::read(source_, buffer_.data(), buffer_.size()); },
        [this] { return ::write(sink_, buffer_.data() + offset_, pending_); });
}

}  // namespace zelforward
