/*
 * Runs a single epoll loop that joins user connections to the library's local listeners. A
 * Listener accepts a client, a PendingConnect asks the route for the library's address and
 * connects to it, and a Joint then pumps both directions until they settle. Events reach their
 * owner through a pointer to a Registration, so retired owners are parked in graveyard_ and
 * destroyed at the end of the round. Joints that used up their budget wait in ready_, those
 * holding back the user's end in holding_. Standard input and output take the same path, but their
 * end also stops the loop and sets the exit status.
 */
#include "RelayLoop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Endpoint.h"

namespace zelforward {
namespace {

constexpr int kInfo = 1;
constexpr int kMaxEvents = 256;
// The listener is level-triggered, so clients left in the backlog after a burst are reported again
// by the next epoll_wait.
constexpr int kAcceptBurst = 64;
constexpr int kConnectAttempts = 3;
// A joint direction yields after this many bytes so that one busy stream
// cannot starve the others on the loop.
constexpr size_t kPumpBudget = 2u << 20;
// A listener out of descriptors rests this long before it accepts again.
constexpr int64_t kListenerRestMs = 200;
constexpr int kIdleWaitMs = 1000;

// The steady clock keeps linger, tick and rest times unaffected by changes to the wall clock.
int64_t MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string ErrnoText(int error) { return std::strerror(error); }

void SetNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool IsSocket(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

socklen_t AddressLength(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string PeerText(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return "stdio";
    }
    return EndpointText(peer);
}

}  // namespace

// Something with descriptors in the epoll set. Each registration names its
// owner and descriptor; an owner retired in the middle of an event batch
// stays alive (in the graveyard) until the batch is over.
class RelayLoop::Watch {
public:
    // Its address is stored in the kernel's event data, so a Registration must not move or die
    // while it is added.
    struct Registration {
        Watch* owner = nullptr;
        int fd = -1;
        bool added = false;
    };

    explicit Watch(RelayLoop& loop) : loop_(loop) {}
    virtual ~Watch() = default;
    virtual void OnEvents(int fd, uint32_t events) = 0;
    bool retired = false;

protected:
    // 0, or the errno of epoll_ctl (EPERM: a descriptor epoll cannot watch,
    // such as a regular file, which is always ready).
    int Add(Registration& registration, int fd, uint32_t events) {
        registration.owner = this;
        registration.fd = fd;
        epoll_event event{};
        event.events = events;
        event.data.ptr = &registration;
        if (::epoll_ctl(loop_.epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            return errno;
        }
        registration.added = true;
        return 0;
    }

    void Modify(Registration& registration, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = &registration;
        ::epoll_ctl(loop_.epoll_, EPOLL_CTL_MOD, registration.fd, &event);
    }

    // Can be called again without effect. It must run while the descriptor is still open, since
    // epoll looks the entry up by it.
    void Remove(Registration& registration) {
        if (registration.added) {
            ::epoll_ctl(loop_.epoll_, EPOLL_CTL_DEL, registration.fd, nullptr);
            registration.added = false;
        }
    }

    RelayLoop& loop_;
};

// Level-triggered: the handler has to consume what is readable, or the loop calls it again at
// once. The descriptor is left open on destruction.
class RelayLoop::FdWatch : public Watch {
public:
    FdWatch(RelayLoop& loop, int fd, std::function<void()> handler) : Watch(loop), handler_(std::move(handler)) {
        Add(registration_, fd, EPOLLIN);
    }
    ~FdWatch() override { Remove(registration_); }
    void OnEvents(int, uint32_t) override { handler_(); }

private:
    Registration registration_;
    std::function<void()> handler_;
};

// A connected pair: the user's side (one socket, or standard input and
// output) and the connection to the library's listener.
//
// The tunnel carries no half-close: the library ends the whole session when
// its local client shuts down its sending side, and what the far side still
// had to say would be lost. So when the user's side ends, that end is held
// back while answers flow and passed on once the far side has been quiet
// for the linger time (or at once when the far side ends by itself).
class RelayLoop::Joint : public Watch {
public:
    // Takes ownership of library, and of clientIn unless stdio is set. For an accepted client
    // clientIn and clientOut are the same descriptor, so one close covers both.
    Joint(RelayLoop& loop, int clientIn, int clientOut, int library, std::string label, bool stdio)
        : Watch(loop),
          clientIn_(clientIn),
          clientOut_(clientOut),
          library_(library),
          label_(std::move(label)),
          stdio_(stdio),
          directions_{{clientIn, library}, {library, clientOut}} {}

    ~Joint() override {
        for (Registration& registration : registrations_) {
            Remove(registration);
        }
        ::close(library_);
        if (!stdio_) {
            ::close(clientIn_);
        }
    }

    bool Start(std::string& error) {
        for (RelayDirection& direction : directions_) {
            if (!direction.Open(error)) {
                return false;
            }
        }
        // Edge-triggered events report changes, not states. That works because Pump goes on until
        // a call would block or else queues the joint to be pumped again.
        const uint32_t edge = EPOLLET | EPOLLRDHUP;
        // epoll refuses to add the same descriptor twice, so a client socket gets one registration
        // for both ways and slot 1 stays unused.
        if (clientIn_ == clientOut_) {
            return Observe(registrations_[0], clientIn_, EPOLLIN | EPOLLOUT | edge, error) &&
                   Observe(registrations_[2], library_, EPOLLIN | EPOLLOUT | edge, error);
        }
        return Observe(registrations_[0], clientIn_, EPOLLIN | edge, error) &&
               Observe(registrations_[1], clientOut_, EPOLLOUT | EPOLLET, error) &&
               Observe(registrations_[2], library_, EPOLLIN | EPOLLOUT | edge, error);
    }

    void OnEvents(int fd, uint32_t events) override {
        // A hang-up or error counts as both readable and writable, so that the next read or write
        // fetches the reason.
        const uint32_t readable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
        const uint32_t writable = EPOLLOUT | EPOLLHUP | EPOLLERR;
        // Data arriving on library_ runs kDown, room to write on it runs kUp. Pump can retire this
        // joint, hence the test on each turn.
        for (size_t i = 0; i < kWays && !retired; ++i) {
            const RelayDirection& direction = directions_[i];
            if ((direction.Source() == fd && (events & readable)) || (direction.Sink() == fd && (events & writable))) {
                Pump(i);
            }
        }
    }

    // Both ways once, for bytes that arrived before the descriptors were
    // watched and for ends epoll cannot watch.
    void Kick() {
        for (size_t i = 0; i < kWays && !retired; ++i) {
            Pump(i);
        }
    }

    void PumpQueued() {
        queued_ = false;
        for (size_t i = 0; i < kWays && !retired; ++i) {
            if (more_[i]) {
                Pump(i);
            }
        }
    }

    // Passes the held end on when the far side has been quiet long enough.
    bool ReleaseIfQuiet(int64_t nowMs, int64_t lingerMs) {
        // Quiet time starts at the later of the two moments: with the user's end at 1000, the last
        // answer at 1400 and a linger of 500 ms, the end is passed on from 1900.
        if (nowMs - std::max(userEndedAtMs_, farActiveAtMs_) < lingerMs) {
            return false;
        }
        EndSink(library_);
        return true;
    }

    bool Failed() const { return failed_; }
    // The joint's own place in joints_, which lets Retire take it out without a search; it stays
    // valid while other entries come and go.
    std::list<std::unique_ptr<Joint>>::iterator self;

private:
    static constexpr size_t kWays = 2;
    static constexpr size_t kUp = 0;    // user -> library
    static constexpr size_t kDown = 1;  // library -> user

    bool Observe(Registration& registration, int fd, uint32_t events, std::string& error) {
        const int rc = Add(registration, fd, events);
        // EPERM is accepted because a regular file needs no event: reads and writes on it do not
        // report EAGAIN, and Kick gives it its first turn.
        if (rc != 0 && rc != EPERM) {
            error = "cannot watch a descriptor: " + ErrnoText(rc);
            return false;
        }
        return true;
    }

    void Pump(size_t i) {
        RelayDirection& direction = directions_[i];
        if (direction.Settled()) {
            return;
        }
        more_[i] = false;
        const uint64_t delivered = direction.Delivered();
        const RelayDirection::Progress progress = direction.Pump(kPumpBudget);
        if (i == kDown && direction.Delivered() != delivered) {
            farActiveAtMs_ = MonotonicMs();
        }
        switch (progress) {
        case RelayDirection::Progress::kBlocked:
            return;
        case RelayDirection::Progress::kMore:
            more_[i] = true;
            // queued_ keeps a joint whose two directions both have work left from entering ready_
            // twice.
            if (!queued_) {
                queued_ = true;
                loop_.ready_.push_back(this);
            }
            return;
        case RelayDirection::Progress::kDone:
            // The user has finished but answers may still come, so the end waits in holding_. If
            // the far side is settled already, nothing is left to lose and the end goes on
            // directly.
            if (i == kUp && !directions_[kDown].Settled()) {
                userEndedAtMs_ = MonotonicMs();
                loop_.holding_.push_back(this);
            } else {
                EndSink(direction.Sink());
            }
            break;
        case RelayDirection::Progress::kFailed:
            // Set before Retire, which reads it to choose the exit status for stdio.
            failed_ = true;
            loop_.report_(kInfo, "connection " + label_ + ": " + direction.Error());
            loop_.Retire(this);
            return;
        }
        if (directions_[0].Settled() && directions_[1].Settled()) {
            loop_.Retire(this);
        }
    }

    // The source ended: pass the end on. A socket is half-closed; standard
    // output is closed (replaced by /dev/null) so its reader sees the end.
    void EndSink(int fd) {
        if (IsSocket(fd)) {
            ::shutdown(fd, SHUT_WR);
            return;
        }
        // The registration has to go before dup2: afterwards the number names /dev/null, and epoll
        // would no longer find the entry for the old file.
        for (Registration& registration : registrations_) {
            if (registration.fd == fd) {
                Remove(registration);
            }
        }
        // dup2 rather than a plain close keeps the number taken, so a socket opened later cannot
        // receive it by chance.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, fd);
            ::close(null);
        }
    }

    const int clientIn_;
    const int clientOut_;
    const int library_;
    const std::string label_;
    const bool stdio_;
    RelayDirection directions_[kWays];
    Registration registrations_[3];
    bool more_[kWays] = {false, false};
    bool queued_ = false;
    int64_t userEndedAtMs_ = 0;
    int64_t farActiveAtMs_ = 0;
    bool failed_ = false;
};

// Connecting to the library's listener for a freshly accepted connection.
// A refused connect means the library has retired the channel: the route
// opens it anew and the connect is tried again.
class RelayLoop::PendingConnect : public Watch {
public:
    // The client descriptor passes to the Joint on success and is closed by Abandon on failure
    // unless it is stdio; library_ is closed by the destructor while it is still held.
    PendingConnect(RelayLoop& loop, int clientIn, int clientOut, std::shared_ptr<Route> route, bool stdio)
        : Watch(loop), clientIn_(clientIn), clientOut_(clientOut), route_(std::move(route)), stdio_(stdio) {}

    ~PendingConnect() override {
        Remove(registration_);
        if (library_ >= 0) {
            ::close(library_);
        }
    }

    void Begin() {
        sockaddr_storage local{};
        std::string error;
        if (!route_->open(local, error)) {
            Abandon(error);
            return;
        }
        library_ = ::socket(local.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (library_ < 0) {
            Abandon("cannot create a socket: " + ErrnoText(errno));
            return;
        }
        SetNoDelay(library_);
        if (::connect(library_, reinterpret_cast<const sockaddr*>(&local), AddressLength(local)) == 0) {
            Complete();
        } else if (errno == EINPROGRESS) {
            Add(registration_, library_, EPOLLOUT);
        } else {
            Settle(errno);
        }
    }

    void OnEvents(int, uint32_t) override {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(library_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        // Comes first because Complete hands the descriptor to a Joint that adds it to epoll
        // itself, and Settle closes it.
        Remove(registration_);
        if (error == 0) {
            Complete();
        } else {
            Settle(error);
        }
    }

    std::list<std::unique_ptr<PendingConnect>>::iterator self;

private:
    void Settle(int error) {
        ::close(library_);
        library_ = -1;
        // Other errors give up at once. Refusals raise attempts_ to 1 and 2 and retry; the third
        // reaches 3 and is reported.
        if (error == ECONNREFUSED && ++attempts_ < kConnectAttempts) {
            Begin();
            return;
        }
        Abandon("library listener unreachable: " + ErrnoText(error));
    }

    void Complete() {
        const int library = library_;
        library_ = -1;
        // Moves this object to graveyard_ without destroying it, so the members used in the next
        // line can still be read.
        loop_.RetireConnect(this);
        loop_.Join(clientIn_, clientOut_, library, PeerText(clientIn_) + " to " + route_->label, stdio_);
    }

    void Abandon(const std::string& why) {
        // Must precede the close: PeerText asks the open socket for its address.
        loop_.report_(kWarn, "connection " + PeerText(clientIn_) + " to " + route_->label + " dropped: " + why);
        if (!stdio_) {
            ::close(clientIn_);
        }
        loop_.RetireConnect(this);
        if (stdio_) {
            loop_.EndStdio(false);
        }
    }

    const int clientIn_;
    const int clientOut_;
    const std::shared_ptr<Route> route_;
    const bool stdio_;
    int library_ = -1;
    int attempts_ = 0;
    Registration registration_;
};

class RelayLoop::Listener : public Watch {
public:
    Listener(RelayLoop& loop, int fd, std::shared_ptr<Route> route) : Watch(loop), fd_(fd), route_(std::move(route)) {}

    ~Listener() override {
        Remove(registration_);
        ::close(fd_);
    }

    bool Start(std::string& error) {
        const int rc = Add(registration_, fd_, EPOLLIN);
        if (rc != 0) {
            error = "cannot watch the listener: " + ErrnoText(rc);
            return false;
        }
        return true;
    }

    void OnEvents(int, uint32_t) override {
        for (int i = 0; i < kAcceptBurst; ++i) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client >= 0) {
                SetNoDelay(client);
                loop_.Connect(client, client, route_, false);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                loop_.report_(kWarn, "listener for " + route_->label + " rests: " + ErrnoText(errno));
                // The client stays in the backlog and keeps the listener readable, so without a
                // rest the loop would spin on the failing accept.
                Rest();
            }
            return;
        }
    }

    void Rest() {
        Modify(registration_, 0);
        resting_ = true;
        loop_.wakeListenersAtMs_ = MonotonicMs() + kListenerRestMs;
    }

    void Wake() {
        if (resting_) {
            Modify(registration_, EPOLLIN);
            resting_ = false;
        }
    }

private:
    const int fd_;
    const std::shared_ptr<Route> route_;
    Registration registration_;
    bool resting_ = false;
};

// A constructor cannot return an error, so a failure is kept in setupError_ for Ready and Run to
// report.
RelayLoop::RelayLoop(Reporter report) : report_(std::move(report)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) {
        setupError_ = "cannot create the event loop: " + ErrnoText(errno);
        return;
    }
    wakeWatch_ = std::make_unique<FdWatch>(*this, wake_, [this] {
        uint64_t count = 0;
        // A read returns the counter and sets it to zero, so the following one fails with EAGAIN
        // and ends the loop.
        while (::read(wake_, &count, sizeof count) > 0) {
        }
    });
}

RelayLoop::~RelayLoop() {
    // Owners leave the epoll set before it closes.
    connects_.clear();
    joints_.clear();
    listeners_.clear();
    fdWatches_.clear();
    graveyard_.clear();
    wakeWatch_.reset();
    if (wake_ >= 0) {
        ::close(wake_);
    }
    if (epoll_ >= 0) {
        ::close(epoll_);
    }
}

bool RelayLoop::Ready(std::string& error) const {
    error = setupError_;
    return setupError_.empty();
}

// Returns the bound port, or 0 on failure. When bindAddress asks for port 0 the kernel picks one,
// which getsockname reveals.
unsigned RelayLoop::AddListener(const sockaddr_storage& bindAddress, Route route, std::string& error) {
    const int fd = ::socket(bindAddress.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot create a socket: " + ErrnoText(errno);
        return 0;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), AddressLength(bindAddress)) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        error = "cannot listen on " + EndpointText(bindAddress) + ": " + ErrnoText(errno);
        ::close(fd);
        return 0;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    // The listener owns fd from here, so the early return below closes it through the destructor.
    auto listener = std::make_unique<Listener>(*this, fd, std::make_shared<Route>(std::move(route)));
    if (!listener->Start(error)) {
        return 0;
    }
    listeners_.push_back(std::move(listener));
    return AddressPort(bound);
}

// Starts connecting at once, before Run. If that fails here, EndStdio has already asked for a stop
// and Run returns 1 without waiting for events.
void RelayLoop::AddStdio(int inFd, int outFd, Route route) {
    Connect(inFd, outFd, std::make_shared<Route>(std::move(route)), true);
}

void RelayLoop::WatchReadable(int fd, std::function<void()> handler) {
    fdWatches_.push_back(std::make_unique<FdWatch>(*this, fd, std::move(handler)));
}

void RelayLoop::SetTicker(int64_t periodMs, std::function<void()> tick) {
    tick_ = std::move(tick);
    tickPeriodMs_ = periodMs;
    nextTickMs_ = MonotonicMs();
}

void RelayLoop::Connect(int clientIn, int clientOut, std::shared_ptr<Route> route, bool stdio) {
    connects_.push_back(std::make_unique<PendingConnect>(*this, clientIn, clientOut, std::move(route), stdio));
    // Set before Begin, which may finish or give up right away and then needs it in RetireConnect;
    // the entry may be gone when Begin returns.
    connects_.back()->self = std::prev(connects_.end());
    connects_.back()->Begin();
}

void RelayLoop::Join(int clientIn, int clientOut, int libraryFd, const std::string& label, bool stdio) {
    joints_.push_back(std::make_unique<Joint>(*this, clientIn, clientOut, libraryFd, label, stdio));
    Joint* joint = joints_.back().get();
    joint->self = std::prev(joints_.end());
    // Recorded before Start, so that a failure there also stops the loop through Retire.
    if (stdio) {
        stdioJoint_ = joint;
    }
    std::string error;
    if (!joint->Start(error)) {
        report_(kWarn, "connection " + label + " dropped: " + error);
        Retire(joint);
        return;
    }
    joint->Kick();
}

void RelayLoop::Retire(Joint* joint) {
    if (joint->retired) {
        return;
    }
    joint->retired = true;
    holding_.erase(std::remove(holding_.begin(), holding_.end(), joint), holding_.end());
    // Retire is called from the joint's own methods, so the object may not be destroyed yet.
    graveyard_.push_back(std::move(*joint->self));
    joints_.erase(joint->self);
    if (joint == stdioJoint_) {
        stdioJoint_ = nullptr;
        EndStdio(!joint->Failed());
    }
}

void RelayLoop::RetireConnect(PendingConnect* connect) {
    connect->retired = true;
    graveyard_.push_back(std::move(*connect->self));
    connects_.erase(connect->self);
}

void RelayLoop::EndStdio(bool ok) {
    status_ = ok ? 0 : 1;
    stopRequested_ = true;
}

void RelayLoop::ReleaseHeldEnds(int64_t nowMs) {
    // ReleaseIfQuiet passes the end on but does not retire the joint; retiring would change
    // holding_ in the middle of remove_if.
    auto released = [this, nowMs](Joint* joint) { return joint->ReleaseIfQuiet(nowMs, lingerMs_); };
    holding_.erase(std::remove_if(holding_.begin(), holding_.end(), released), holding_.end());
}

int RelayLoop::TimeoutMs(int64_t nowMs) const {
    int64_t until = kIdleWaitMs;
    if (!holding_.empty()) {
        // Held ends set no exact deadline here; they are checked about ten times per linger, so
        // 500 ms gives waits of at most 50.
        until = std::min(until, std::max<int64_t>(lingerMs_ / 10, 1));
    }
    if (tick_) {
        until = std::min(until, nextTickMs_ - nowMs);
    }
    if (wakeListenersAtMs_ != 0) {
        until = std::min(until, wakeListenersAtMs_ - nowMs);
    }
    // A deadline already past gives a negative value, which epoll_wait would take as no time
    // limit.
    return static_cast<int>(std::max<int64_t>(until, 0));
}

int RelayLoop::Run() {
    if (!setupError_.empty()) {
        report_(kError, setupError_);
        return 1;
    }
    epoll_event events[kMaxEvents];
    while (!stopRequested_) {
        int64_t now = MonotonicMs();
        if (tick_ && now >= nextTickMs_) {
            // Missed ticks are skipped, not made up. Due at 1000 with a period of 100, a tick run
            // at 1020 sets 1100, one run at 1350 sets 1350.
            nextTickMs_ = std::max(nextTickMs_ + tickPeriodMs_, now);
            tick_();
        }
        if (!holding_.empty()) {
            ReleaseHeldEnds(now);
        }
        if (wakeListenersAtMs_ != 0 && now >= wakeListenersAtMs_) {
            wakeListenersAtMs_ = 0;
            for (auto& listener : listeners_) {
                listener->Wake();
            }
        }
        // With joints queued the loop only polls, so they get their next turn without delay.
        const int count = ::epoll_wait(epoll_, events, kMaxEvents, ready_.empty() ? TimeoutMs(now) : 0);
        if (count < 0 && errno != EINTR) {
            report_(kError, "event loop failed: " + ErrnoText(errno));
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            auto* registration = static_cast<Watch::Registration*>(events[i].data.ptr);
            if (!registration->owner->retired) {
                registration->owner->OnEvents(registration->fd, events[i].events);
            }
        }
        // Swapped out first, so joints that queue themselves again wait until epoll has been asked
        // for other events.
        std::vector<Joint*> queued;
        queued.swap(ready_);
        for (Joint* joint : queued) {
            if (!joint->retired) {
                joint->PumpQueued();
            }
        }
        graveyard_.clear();
    }
    return status_;
}

void RelayLoop::Stop() {
    // Set before the write, so the loop woken by it finds the flag and leaves.
    stopRequested_ = true;
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
        // The counter is full: a wake-up is pending anyway.
    }
}

}  // namespace zelforward
