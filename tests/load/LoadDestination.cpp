/*
 * One thread serves all listeners and connections through a single epoll instance. The constructor
 * binds each listener to a free port, registers it under its index and then starts the thread;
 * accepted connections get keys above those indexes, which is how the loop tells the two apart.
 * Handlers return false to have their connection closed. Other threads reach the running loop
 * through atomic flags and counters, so the connection map needs no lock.
 */
#include "LoadDestination.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "StreamPattern.h"

namespace zeltest {
namespace {

// Nothing wakes an idle wait, so this is about how long stop_ or drainSinks_ can go unnoticed.
constexpr int kWaitMs = 20;
constexpr int kMaxEvents = 256;
constexpr size_t kIoChunk = 64 * 1024;
// Bounds of one event's work, so that no connection starves the others.
constexpr int kReadsPerEvent = 16;
constexpr int kAcceptsPerEvent = 256;
// epoll reports EPOLLHUP and EPOLLERR even when not asked for, so InterestOf requests just
// EPOLLRDHUP of these.
constexpr uint32_t kHangUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// Port 0 lets the kernel choose; the constructor reads the choice back with LocalPort. The socket
// is non-blocking so that Accept can loop until nothing is waiting.
SocketFd ListenOn(const char* ip) {
    sockaddr_storage address;
    const socklen_t length = MakeAddress(ip, 0, address);
    SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd.Get(), SOMAXCONN) != 0)
        throw std::runtime_error(std::string("listen on ") + ip + ": " + std::strerror(errno));
    return fd;
}

// Reads errno, so call it straight after the failed call, before anything else can change it.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

uint32_t InterestOf(LoadDestination::Behaviour behaviour, bool draining) {
    switch (behaviour) {
        case LoadDestination::Behaviour::kEcho: return EPOLLIN | EPOLLRDHUP;
        case LoadDestination::Behaviour::kFlood: return EPOLLOUT | EPOLLRDHUP;
        // An undrained sink must not ask for EPOLLIN: with level triggering its unread data would
        // wake the loop without end.
        case LoadDestination::Behaviour::kSink: return draining ? EPOLLIN | EPOLLRDHUP : EPOLLRDHUP;
    }
    return EPOLLRDHUP;
}

}  // namespace

// With five listeners, keys 0 to 4 are theirs and the first connection gets key 5.
LoadDestination::LoadDestination(const std::vector<Behaviour>& listeners)
    : behaviours_(listeners), nextKey_(listeners.size()) {
    for (size_t i = 0; i < listeners.size(); ++i) {
        listeners_.push_back(ListenOn(kIp));
        ports_.push_back(LocalPort(listeners_.back().Get()));
        epoll_.Add(listeners_.back().Get(), EPOLLIN, i);
    }
    // Started last, because Run uses the listeners and registrations made above.
    thread_ = std::thread([this] { Run(); });
}

LoadDestination::~LoadDestination() {
    stop_ = true;
    thread_.join();
}

void LoadDestination::Run() {
    epoll_event events[kMaxEvents];
    while (!stop_) {
        // Done here rather than in DrainSinks, so that connections_ stays with this thread.
        if (drainSinks_ && !drainsStarted_) StartDrains();
        const int ready = epoll_.Wait(events, kMaxEvents, kWaitMs);
        for (int i = 0; i < ready; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key < listeners_.size()) Accept(key);
            else OnEvent(key, events[i].events);
        }
    }
}

void LoadDestination::Accept(size_t listener) {
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        SocketFd fd(::accept4(listeners_[listener].Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // An empty backlog fails with EAGAIN and ends the round; connections beyond the bound
        // raise the event again.
        if (!fd.Valid()) return;
        auto connection = std::make_unique<Connection>();
        connection->behaviour = behaviours_[listener];
        // StartDrains visits the connections that exist when it runs, so later sinks must start
        // out draining.
        connection->draining = drainsStarted_;
        const uint64_t key = nextKey_++;
        epoll_.Add(fd.Get(), InterestOf(connection->behaviour, connection->draining), key);
        connection->fd = std::move(fd);
        connections_.emplace(key, std::move(connection));
        ++accepted_;
        ++open_;
    }
}

void LoadDestination::OnEvent(uint64_t key, uint32_t events) {
    const auto found = connections_.find(key);
    // Keys are not reused, so a late event cannot reach a newer connection that got the same
    // descriptor number.
    if (found == connections_.end()) return;
    Connection& connection = *found->second;
    bool keep = true;
    switch (connection.behaviour) {
        case Behaviour::kEcho:
            if (events & EPOLLOUT) keep = FlushEcho(connection, key);
            if (keep && (events & EPOLLIN)) keep = Echo(connection, key);
            // The tunnel server ends a session by closing: nothing more to answer.
            if (keep && (events & kHangUp)) keep = false;
            break;
        case Behaviour::kFlood:
            keep = !(events & kHangUp) && Flood(connection);
            break;
        case Behaviour::kSink:
            // A draining sink leaves the hang-up to read, which reports the end after the data
            // still queued.
            if (connection.draining) keep = Discard(connection);
            else keep = !(events & kHangUp);
            break;
    }
    if (!keep) Close(key);
}

// Stops reading as soon as FlushEcho leaves a rest in pending; otherwise one event moves at most
// 16 reads of 64 KiB, 1 MiB.
bool LoadDestination::Echo(Connection& connection, uint64_t key) {
    char buffer[kIoChunk];
    for (int i = 0; i < kReadsPerEvent && connection.pending.empty(); ++i) {
        const ssize_t got = ::read(connection.fd.Get(), buffer, sizeof buffer);
        if (got == 0) return false;
        if (got < 0) return WouldBlock();
        connection.pending.assign(buffer, static_cast<size_t>(got));
        connection.pendingAt = 0;
        if (!FlushEcho(connection, key)) return false;
    }
    return true;
}

// Writes what waits; while some is left, waits for writability instead of
// reading, so a peer that does not read is met with TCP flow control.
bool LoadDestination::FlushEcho(Connection& connection, uint64_t key) {
    while (connection.pendingAt < connection.pending.size()) {
        const ssize_t put = ::send(connection.fd.Get(), connection.pending.data() + connection.pendingAt,
                                   connection.pending.size() - connection.pendingAt, MSG_NOSIGNAL);
        if (put < 0) {
            if (!WouldBlock()) return false;
            if (!connection.awaitingWrite) epoll_.Modify(connection.fd.Get(), EPOLLOUT | EPOLLRDHUP, key);
            connection.awaitingWrite = true;
            return true;
        }
        // If 40000 of 65536 bytes are taken and the next send would block, the later flush resumes
        // at 40000 with 25536 left.
        connection.pendingAt += static_cast<size_t>(put);
        echoed_ += static_cast<uint64_t>(put);
    }
    connection.pending.clear();
    connection.pendingAt = 0;
    if (connection.awaitingWrite) epoll_.Modify(connection.fd.Get(), EPOLLIN | EPOLLRDHUP, key);
    connection.awaitingWrite = false;
    return true;
}

bool LoadDestination::Flood(Connection& connection) {
    const StreamPattern flood(kFloodKey);
    for (int i = 0; i < kReadsPerEvent; ++i) {
        const std::string bytes = flood.Bytes(connection.flooded, kIoChunk);
        const ssize_t put = ::send(connection.fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0) return WouldBlock();
        // Advances by what the socket took, so after a partial send the next chunk is generated
        // from that offset and the stream has no gap.
        connection.flooded += static_cast<uint64_t>(put);
        flooded_ += static_cast<uint64_t>(put);
    }
    return true;
}

bool LoadDestination::Discard(Connection& connection) {
    char buffer[kIoChunk];
    for (int i = 0; i < kReadsPerEvent; ++i) {
        const ssize_t got = ::read(connection.fd.Get(), buffer, sizeof buffer);
        if (got == 0) return false;
        if (got < 0) return WouldBlock();
    }
    return true;
}

void LoadDestination::StartDrains() {
    drainsStarted_ = true;
    for (auto& [key, connection] : connections_) {
        if (connection->behaviour != Behaviour::kSink) continue;
        connection->draining = true;
        epoll_.Modify(connection->fd.Get(), InterestOf(Behaviour::kSink, true), key);
    }
}

void LoadDestination::Close(uint64_t key) {
    const auto found = connections_.find(key);
    if (found == connections_.end()) return;
    // The descriptor is needed here, so this comes before the erase that destroys its Connection.
    epoll_.Remove(found->second->fd.Get());
    connections_.erase(found);
    --open_;
}

}  // namespace zeltest
