/*
 * Drives one socket through poll, with a deadline fixed at the start of each operation so that
 * retries share one time budget. Every read goes through ReadOnce, whose result tells the caller
 * by its sign whether to go on. An end of stream or a read error is remembered in eof_ until the
 * next connect.
 */
#include "support/LoopbackClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zeltest {

namespace {

constexpr size_t kReadChunk = 65536;

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int Remaining(int64_t deadline) { return static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs())); }

// Also true when poll reports only an error or hang-up, so the caller's next socket call has to
// reveal it. An interrupted wait resumes with the time left.
bool WaitFd(int fd, short events, int64_t deadline) {
    for (;;) {
        pollfd probe{fd, events, 0};
        int ready = ::poll(&probe, 1, Remaining(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

LoopbackClient::LoopbackClient(const std::string& ip, uint16_t port, int timeoutMs) { Connect(ip, port, timeoutMs); }

bool LoopbackClient::Connect(const std::string& ip, uint16_t port, int timeoutMs) {
    return ConnectFrom("", ip, port, timeoutMs);
}

bool LoopbackClient::ConnectFrom(const std::string& sourceIp, const std::string& ip, uint16_t port, int timeoutMs) {
    eof_ = false;
    fd_ = StartConnect(ip, port, sourceIp);
    if (!fd_.Valid()) return false;
    // Writable means only that the connect attempt is over; the pending error tells success from
    // refusal.
    if (!WaitFd(fd_.Get(), POLLOUT, MonotonicMs() + timeoutMs) || PendingSocketError(fd_.Get()) != 0) {
        fd_.Close();
        return false;
    }
    return true;
}

bool LoopbackClient::WriteAll(const std::string& bytes, int timeoutMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    size_t done = 0;
    while (done < bytes.size()) {
        if (!fd_.Valid() || !WaitFd(fd_.Get(), POLLOUT, deadline)) return false;
        // May take only part: if 1000 of 3000 bytes go out, the next round offers the 2000 from
        // offset 1000. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void LoopbackClient::ShutDown() {
    if (fd_.Valid()) ::shutdown(fd_.Get(), SHUT_RDWR);
}

// The limit must be above 0, since a zero-length recv returns 0 and would be recorded as an end of
// stream; the callers' loop conditions see to that.
long LoopbackClient::ReadOnce(std::string& out, size_t limit, int64_t deadline) {
    if (!fd_.Valid() || eof_) return 0;
    if (!WaitFd(fd_.Get(), POLLIN, deadline)) return -1;
    char buffer[kReadChunk];
    ssize_t n = ::recv(fd_.Get(), buffer, std::min(limit, sizeof buffer), MSG_DONTWAIT);
    // Readiness without data: 1 means "try again" although nothing was appended, so callers must
    // not add results up.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return MonotonicMs() >= deadline ? -1 : 1;
    if (n <= 0) {
        eof_ = true;
        return 0;
    }
    out.append(buffer, static_cast<size_t>(n));
    return n;
}

bool LoopbackClient::ReadExactly(size_t count, std::string& out, int timeoutMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    // Counted from what out already holds: with 10 bytes in it and count 5 the target is 15. Reads
    // never go past it, so later bytes stay in the socket.
    const size_t target = out.size() + count;
    while (out.size() < target)
        if (ReadOnce(out, target - out.size(), deadline) <= 0) return false;
    return true;
}

std::string LoopbackClient::ReadExactly(size_t count, int timeoutMs) {
    std::string out;
    ReadExactly(count, out, timeoutMs);
    return out;
}

bool LoopbackClient::ReadUntilEof(std::string& out, int timeoutMs, size_t maxBytes) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (out.size() < maxBytes) {
        long n = ReadOnce(out, maxBytes - out.size(), deadline);
        if (n == 0) return true;
        if (n < 0) return false;
    }
    return false;
}

bool LoopbackClient::ReadUntil(const std::string& marker, std::string& out, int timeoutMs, size_t maxBytes) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    // Searches all of out, so a marker already there succeeds without a read, and one split over
    // two reads is found. Text after the marker may be in out too.
    while (out.find(marker) == std::string::npos) {
        if (out.size() >= maxBytes || ReadOnce(out, maxBytes - out.size(), deadline) <= 0) return false;
    }
    return true;
}

std::string LoopbackClient::ReadSome(int timeoutMs) {
    std::string out;
    ReadOnce(out, kReadChunk, MonotonicMs() + timeoutMs);
    return out;
}

bool LoopbackClient::WaitForClose(int timeoutMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    std::string discard;
    for (;;) {
        long n = ReadOnce(discard, kReadChunk, deadline);
        if (n == 0) return true;
        if (n < 0) return false;
        discard.clear();
    }
}

}  // namespace zeltest
