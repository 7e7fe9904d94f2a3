/*
 * Drives many loopback connections from one thread with epoll, to put load on a server and count
 * what comes back. ConnectAll opens the sockets in batches; Run then gives each open client its
 * first interest and handles events until all have ended, the time is up or it is told to stop.
 * The mode decides the traffic: echo sends a pattern and checks its return, flood only sends, and
 * stall reads nothing until the drains start. Clients are known by their index, which is also the
 * epoll data, and a closed descriptor marks one that has ended.
 */
#include "ClientSwarm.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "StreamPattern.h"

namespace zeltest {
namespace {

constexpr const char* kLocalIp = "127.0.0.1";
constexpr int kWaitMs = 20;
constexpr int kMaxEvents = 256;
// Connects under way at once: well inside the listen backlog.
constexpr size_t kConnectBatch = 256;
constexpr size_t kIoChunk = 64 * 1024;
constexpr size_t kWriteChunk = 16 * 1024;
constexpr int kStepsPerEvent = 16;
// Hang-ups and errors are handled alike. EPOLLRDHUP has to be asked for, while epoll reports the
// other two even with an empty interest.
constexpr uint32_t kHangUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// Valid only straight after a failed call, before anything else can change errno.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

ClientSwarm::ClientSwarm(const Options& options) : options_(options), clients_(options.count) {}

bool ClientSwarm::ConnectAll(int timeoutMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    epoll_event events[kMaxEvents];
    size_t next = 0, pending = 0;
    while ((next < clients_.size() || pending > 0) && MonotonicMs() < deadline) {
        // Tops the batch up to 256. A connect that fails at once isn't counted as pending, but
        // next still moves on, so it isn't retried and the final result is false.
        for (; next < clients_.size() && pending < kConnectBatch; ++next) pending += StartConnect(next) ? 1 : 0;
        const int ready = epoll_.Wait(events, kMaxEvents, kWaitMs);
        for (int i = 0; i < ready; ++i) {
            const size_t index = events[i].data.u64;
            if (!clients_[index].connecting) continue;
            OnConnected(index);
            --pending;
        }
    }
    // Connects still under way at the deadline are given up; they were never counted in connected_
    // or open_, so no counter changes.
    for (Client& client : clients_) {
        if (!client.connecting) continue;
        epoll_.Remove(client.fd.Get());
        client.fd.Close();
        client.connecting = false;
    }
    return connected_ == clients_.size();
}

bool ClientSwarm::StartConnect(size_t index) {
    Client& client = clients_[index];
    client.fd = zeltest::StartConnect(kLocalIp, options_.ports[index % options_.ports.size()]);
    if (!client.fd.Valid()) return false;
    client.connecting = true;
    epoll_.Add(client.fd.Get(), EPOLLOUT, index);
    return true;
}

void ClientSwarm::OnConnected(size_t index) {
    Client& client = clients_[index];
    client.connecting = false;
    // Writability ends a connect whether it worked or not; the pending socket error tells which.
    if (PendingSocketError(client.fd.Get()) != 0) {
        epoll_.Remove(client.fd.Get());
        client.fd.Close();
        return;
    }
    // Nothing wanted until Run; a hang-up is still reported.
    epoll_.Modify(client.fd.Get(), 0, index);
    ++connected_;
    ++open_;
}

bool ClientSwarm::Run(int timeoutMs, const std::atomic<bool>& stop) {
    // Begin may already end an echo client when its first send fails, so open_ can fall before the
    // loop starts.
    for (size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].fd.Valid()) Begin(i);
    }
    const int64_t deadline = MonotonicMs() + timeoutMs;
    epoll_event events[kMaxEvents];
    while (open_ > 0 && !stop && MonotonicMs() < deadline) {
        // Looked at once per round, so a request to drain takes effect after at most one wait of
        // 20 ms and the events of that round.
        if (drain_ && !drainsStarted_) StartDrains();
        const int ready = epoll_.Wait(events, kMaxEvents, kWaitMs);
        for (int i = 0; i < ready; ++i) OnEvent(events[i].data.u64, events[i].events);
    }
    return open_ == 0;
}

void ClientSwarm::Begin(size_t index) {
    switch (options_.mode) {
        case Mode::kEcho:
            SetInterest(index, EPOLLIN | EPOLLRDHUP);
            WriteEcho(index);
            break;
        case Mode::kFlood: SetInterest(index, EPOLLOUT | EPOLLRDHUP); break;
        case Mode::kStall: SetInterest(index, drainsStarted_ ? EPOLLIN | EPOLLRDHUP : 0); break;
    }
}

void ClientSwarm::OnEvent(size_t index, uint32_t events) {
    // Skips a client that has already ended, whose descriptor is closed.
    if (!clients_[index].fd.Valid()) return;
    switch (options_.mode) {
        case Mode::kEcho:
            // A hang-up also goes through the read, so that bytes which arrived before it are
            // still checked. False means the client has ended and must not be written to.
            if ((events & (EPOLLIN | kHangUp)) && !ReadEcho(index)) return;
            if (events & EPOLLOUT) WriteEcho(index);
            break;
        case Mode::kFlood:
            if (events & kHangUp) End(index, true);
            else WriteFlood(index);
            break;
        case Mode::kStall:
            if (drainsStarted_) ReadFlood(index);
            else if (events & kHangUp) End(index, true);
            break;
    }
}

bool ClientSwarm::ReadEcho(size_t index) {
    Client& client = clients_[index];
    // Adding the index gives each client its own stream, so bytes echoed to the wrong client show
    // up as corrupted.
    const StreamPattern stream(options_.seed + index);
    // bytesEach of 0 means no limit.
    const uint64_t limit = options_.bytesEach ? options_.bytesEach : std::numeric_limits<uint64_t>::max();
    char buffer[kIoChunk];
    // At most 16 reads of 64 KiB, 1 MiB in all, so one busy client can't hold up the others.
    for (int step = 0; step < kStepsPerEvent; ++step) {
        const ssize_t got = ::read(client.fd.Get(), buffer, sizeof buffer);
        if (got < 0 && WouldBlock()) break;
        if (got <= 0) {
            // A close counts as early unless the client had received its full amount and was
            // merely held open.
            End(index, !client.done);
            return false;
        }
        const size_t size = static_cast<size_t>(got);
        // More bytes than were sent can't be an echo, so they count as corrupted whatever they
        // contain.
        if (client.received + size > client.sent || !stream.Matches(client.received, buffer, size)) {
            ++corrupted_;
            End(index, false);
            return false;
        }
        client.received += size;
        received_ += size;
        if (client.received == limit) {
            ++completed_;
            client.done = true;
            if (options_.holdOpen) return true;
            End(index, false);
            return false;
        }
    }
    // The bytes just read made room in the window, so sending goes on here; if the socket was
    // full, the writable event does that instead.
    return client.awaitingWrite || WriteEcho(index);
}

// Keeps at most a window of bytes under way; waits for writability only
// while the socket refuses more.
bool ClientSwarm::WriteEcho(size_t index) {
    Client& client = clients_[index];
    const StreamPattern stream(options_.seed + index);
    const uint64_t limit = options_.bytesEach ? options_.bytesEach : std::numeric_limits<uint64_t>::max();
    const uint64_t window = options_.window;
    while (client.sent < limit && client.sent - client.received < window) {
        // With a limit of 100000, a window of 65536, 65536 sent and 10000 received, 55536 bytes
        // are under way and the room is min(34464, 10000) = 10000.
        const uint64_t room = std::min(limit - client.sent, window - (client.sent - client.received));
        const std::string bytes = stream.Bytes(client.sent, static_cast<size_t>(std::min<uint64_t>(room, kWriteChunk)));
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a signal that
        // would end the process.
        const ssize_t put = ::send(client.fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && WouldBlock()) {
            if (!client.awaitingWrite) SetInterest(index, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
            client.awaitingWrite = true;
            return true;
        }
        if (put < 0) {
            End(index, true);
            return false;
        }
        client.sent += static_cast<uint64_t>(put);
        sent_ += static_cast<uint64_t>(put);
    }
    if (client.awaitingWrite) SetInterest(index, EPOLLIN | EPOLLRDHUP);
    client.awaitingWrite = false;
    return true;
}

bool ClientSwarm::WriteFlood(size_t index) {
    Client& client = clients_[index];
    const StreamPattern stream(options_.seed + index);
    for (int step = 0; step < kStepsPerEvent; ++step) {
        const std::string bytes = stream.Bytes(client.sent, kIoChunk);
        const ssize_t put = ::send(client.fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && WouldBlock()) return true;
        if (put < 0) {
            End(index, true);
            return false;
        }
        client.sent += static_cast<uint64_t>(put);
        sent_ += static_cast<uint64_t>(put);
    }
    return true;
}

bool ClientSwarm::ReadFlood(size_t index) {
    Client& client = clients_[index];
    // The seed is used without the index: all stalled clients expect the same stream, unlike in
    // the echo check.
    const StreamPattern stream(options_.seed);
    char buffer[kIoChunk];
    for (int step = 0; step < kStepsPerEvent; ++step) {
        const ssize_t got = ::read(client.fd.Get(), buffer, sizeof buffer);
        if (got < 0 && WouldBlock()) return true;
        if (got <= 0) {
            // Here the end of the stream is the normal finish; only a read error counts as early.
            if (got == 0) ++completed_;
            End(index, got < 0);
            return false;
        }
        if (!stream.Matches(client.received, buffer, static_cast<size_t>(got))) {
            ++corrupted_;
            End(index, false);
            return false;
        }
        client.received += static_cast<uint64_t>(got);
        received_ += static_cast<uint64_t>(got);
    }
    return true;
}

void ClientSwarm::StartDrains() {
    drainsStarted_ = true;
    for (size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].fd.Valid()) SetInterest(i, EPOLLIN | EPOLLRDHUP);
    }
}

void ClientSwarm::SetInterest(size_t index, uint32_t events) { epoll_.Modify(clients_[index].fd.Get(), events, index); }

// Must run once per open client, since it lowers open_. The descriptor leaves epoll before it is
// closed, while its number is still valid.
void ClientSwarm::End(size_t index, bool early) {
    Client& client = clients_[index];
    epoll_.Remove(client.fd.Get());
    client.fd.Close();
    --open_;
    if (early) ++endedEarly_;
}

}  // namespace zeltest
