#include "support/FaultRelay.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace zeltest {
namespace {

constexpr int kPollMs = 20;
constexpr int kConnectTimeoutMs = 5000;
// After a FIN cut the relay waits for both ends to close in turn; before a
// reset its send buffers drain. Each at most this long.
constexpr int kFinDrainMs = 2000;

void SetBuffers(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Bytes handed to the kernel that the peer has not acknowledged yet.
int Unacknowledged(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

}  // namespace

// One direction of one connection: bytes taken from `from`, held in
// buffer[head, tail), passed on to `to`.
struct FaultRelay::Flow {
    Direction direction = Direction::kUp;
    int from = -1;
    int to = -1;
    std::vector<char> buffer;
    size_t head = 0;
    size_t tail = 0;
    uint64_t taken = 0;
    std::atomic<uint64_t> passed{0};
    int64_t readyAt = 0;
    int64_t stalledUntil = 0;
    std::vector<Fault> faults;  // this direction's, by offset
    size_t nextFault = 0;
    bool eof = false;   // `from` has ended
    bool shut = false;  // that end passed on as a FIN

    bool Empty() const { return head == tail; }
    const Fault* Next() const { return nextFault < faults.size() ? &faults[nextFault] : nullptr; }
};

struct FaultRelay::Link {
    size_t index = 0;
    SocketFd client;
    SocketFd target;
    Flow up;
    Flow down;
    bool ended = false;
    std::atomic<bool> done{false};
    std::thread thread;
};

FaultRelay::FaultRelay(const std::string& targetIp, uint16_t targetPort)
    : targetIp_(targetIp), targetPort_(targetPort), listener_(ListenLoopback(Family::IPv4, kSocketBuffer)) {
    port_ = LocalPort(listener_.Get());
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultRelay::~FaultRelay() {
    stop_ = true;
    acceptor_.join();
    for (auto& link : links_) {
        if (link->thread.joinable()) link->thread.join();
    }
}

void FaultRelay::Plan(std::vector<Fault> faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    plan_ = std::move(faults);
    planBase_ = accepted_;
    faultsDone_ = 0;
}

size_t FaultRelay::Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_ - planBase_;
}

size_t FaultRelay::FaultsDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faultsDone_;
}

uint64_t FaultRelay::Forwarded(size_t connection, Direction direction) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& link : links_) {
        if (link->index == planBase_ + connection) {
            return (direction == Direction::kUp ? link->up : link->down).passed.load();
        }
    }
    return 0;
}

bool FaultRelay::WaitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::all_of(links_.begin(), links_.end(), [](const auto& link) { return link->done.load(); });
    });
}

void FaultRelay::AcceptLoop() {
    while (!stop_) {
        pollfd ready{listener_.Get(), POLLIN, 0};
        if (::poll(&ready, 1, kPollMs) <= 0) continue;
        SocketFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.Valid()) continue;
        ReapFinished();
        Start(std::move(client));
    }
}

void FaultRelay::ReapFinished() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& link : links_) {
        if (link->done && link->thread.joinable()) link->thread.join();
    }
}

SocketFd FaultRelay::ConnectTarget() const {
    sockaddr_storage address;
    const socklen_t length = MakeAddress(targetIp_, targetPort_, address);
    SocketFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid() || length == 0) return SocketFd();
    SetBuffers(fd.Get(), kSocketBuffer);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
        return SocketFd();
    }
    pollfd ready{fd.Get(), POLLOUT, 0};
    if (::poll(&ready, 1, kConnectTimeoutMs) <= 0 || PendingSocketError(fd.Get()) != 0) return SocketFd();
    return fd;
}

void FaultRelay::Start(SocketFd client) {
    SocketFd target = ConnectTarget();
    if (!target.Valid()) {
        client.Reset();  // nothing behind this wire: the client sees a reset
        return;
    }
    auto link = std::make_unique<Link>();
    const int sendBuffer = kSocketBuffer;
    ::setsockopt(client.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    SetNoDelay(client.Get());
    SetNoDelay(target.Get());
    link->client = std::move(client);
    link->target = std::move(target);
    link->up.direction = Direction::kUp;
    link->up.from = link->client.Get();
    link->up.to = link->target.Get();
    link->down.direction = Direction::kDown;
    link->down.from = link->target.Get();
    link->down.to = link->client.Get();
    std::lock_guard<std::mutex> lock(mutex_);
    link->index = accepted_++;
    const size_t relative = link->index - planBase_;
    for (const Fault& fault : plan_) {
        if (fault.connection != relative) continue;
        (fault.direction == Direction::kUp ? link->up : link->down).faults.push_back(fault);
    }
    for (Flow* flow : {&link->up, &link->down}) {
        flow->buffer.resize(kChunkBytes);
        std::stable_sort(flow->faults.begin(), flow->faults.end(),
                         [](const Fault& a, const Fault& b) { return a.afterBytes < b.afterBytes; });
    }
    Link& serving = *link;
    links_.push_back(std::move(link));
    serving.thread = std::thread([this, &serving] { Serve(serving); });
    changed_.notify_all();
}

void FaultRelay::Serve(Link& link) {
    while (!stop_ && !link.ended) {
        CarryOut(link, link.up);
        if (!link.ended) CarryOut(link, link.down);
        if (link.ended) break;
        if (link.up.shut && link.down.shut) break;
        // Only wait for what a flow can use now, so a full peer does not spin the loop.
        pollfd fds[2] = {{link.client.Get(), 0, 0}, {link.target.Get(), 0, 0}};
        int timeout = kPollMs;
        const int64_t now = MonotonicMs();
        for (Flow* flow : {&link.up, &link.down}) {
            pollfd& from = fds[flow->from == link.client.Get() ? 0 : 1];
            pollfd& to = fds[flow->to == link.client.Get() ? 0 : 1];
            const int64_t wakeAt = std::max(flow->readyAt, flow->stalledUntil);
            if (wakeAt > now) {
                timeout = std::min<int>(timeout, static_cast<int>(wakeAt - now));
            } else if (!flow->Empty()) {
                to.events |= POLLOUT;
            } else if (!flow->eof) {
                from.events |= POLLIN;
            }
        }
        ::poll(fds, 2, std::max(timeout, 1));
        if (!Step(link.up) || !Step(link.down)) Cut(link, Action::kRst);
    }
    link.client.Close();
    link.target.Close();
    for (Flow* flow : {&link.up, &link.down}) std::vector<char>().swap(flow->buffer);
    std::lock_guard<std::mutex> lock(mutex_);
    link.done = true;
    changed_.notify_all();
}

// Moves what it can without blocking; false when an end failed (reset or
// broken), which the caller passes on as a reset of both ends.
bool FaultRelay::Step(Flow& flow) {
    const int64_t now = MonotonicMs();
    if (now < flow.stalledUntil) return true;
    if (!flow.Empty() && now >= flow.readyAt) {
        const size_t piece = pieceLimit_.load();
        const size_t count = piece == 0 ? flow.tail - flow.head : std::min(piece, flow.tail - flow.head);
        const ssize_t sent = ::send(flow.to, flow.buffer.data() + flow.head, count, MSG_NOSIGNAL);
        if (sent < 0 && !WouldBlock()) return false;
        if (sent > 0) {
            flow.head += static_cast<size_t>(sent);
            flow.passed += static_cast<uint64_t>(sent);
        }
    }
    if (flow.Empty() && !flow.eof) {
        const Fault* fault = flow.Next();
        uint64_t room = flow.buffer.size();
        if (fault != nullptr) room = std::min<uint64_t>(room, fault->afterBytes - flow.taken);
        if (room == 0) return true;
        const ssize_t got = ::recv(flow.from, flow.buffer.data(), static_cast<size_t>(room), 0);
        if (got < 0 && !WouldBlock()) return false;
        if (got == 0) flow.eof = true;
        if (got > 0) {
            flow.head = 0;
            flow.tail = static_cast<size_t>(got);
            flow.taken += static_cast<uint64_t>(got);
            flow.readyAt = now + delayMs_.load();
        }
    }
    if (flow.eof && flow.Empty() && !flow.shut) {
        ::shutdown(flow.to, SHUT_WR);
        flow.shut = true;
    }
    return true;
}

// Faults due at this point of the flow: every byte before the offset has been passed on.
void FaultRelay::CarryOut(Link& link, Flow& flow) {
    for (const Fault* fault = flow.Next(); fault != nullptr && !link.ended; fault = flow.Next()) {
        if (!flow.Empty() || flow.passed.load() < fault->afterBytes) return;
        ++flow.nextFault;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++faultsDone_;
            changed_.notify_all();
        }
        if (fault->action == Action::kStall) {
            flow.stalledUntil = MonotonicMs() + fault->stallMs;
            continue;
        }
        Cut(link, fault->action);
    }
}

void FaultRelay::Cut(Link& link, Action how) {
    link.ended = true;
    if (how == Action::kRst) {
        // A reset drops what the relay's own send buffers still hold; the
        // bytes before the offset have been passed on, so they arrive first.
        const int64_t deadline = MonotonicMs() + kFinDrainMs;
        while ((Unacknowledged(link.client.Get()) > 0 || Unacknowledged(link.target.Get()) > 0) &&
               MonotonicMs() < deadline && !stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        link.client.Reset();
        link.target.Reset();
        return;
    }
    ::shutdown(link.client.Get(), SHUT_WR);
    ::shutdown(link.target.Get(), SHUT_WR);
    // Nothing more is read: a cut wire takes no further bytes. Reading (and
    // dropping) what an end still writes would acknowledge it, and a sender
    // kept writing into a dead connection pushes the bytes it must resend
    // out of its history.
    const int64_t deadline = MonotonicMs() + kFinDrainMs;
    bool open[2] = {true, true};
    while ((open[0] || open[1]) && MonotonicMs() < deadline && !stop_) {
        pollfd fds[2] = {{open[0] ? link.client.Get() : -1, POLLRDHUP, 0},
                         {open[1] ? link.target.Get() : -1, POLLRDHUP, 0}};
        ::poll(fds, 2, kPollMs);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) open[i] = false;
        }
    }
}

}  // namespace zeltest
