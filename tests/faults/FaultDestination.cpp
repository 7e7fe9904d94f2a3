/*
 * Plays the server end of Ice connections over TCP and keeps a record of the bytes that went each
 * way. One thread accepts, and each connection gets a thread that sends a validation message and
 * the prepared bulk data, answers twoway requests and reads until the peer ends the stream or it
 * is told to stop. The setup is copied when a connection is accepted, so Prepare has to come
 * before the client connects. The mutex guards the setup, the connection list and the finished
 * records; WaitEnded reads a record only once its thread has marked it served.
 */
#include "FaultDestination.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "IceTraffic.h"
#include "support/Payload.h"

namespace zeltest {
namespace {

// Also bounds how long a loop takes to notice that it should stop.
constexpr int kPollMs = 20;
constexpr size_t kReadBytes = 65536;
constexpr size_t kSendBytes = 65536;
// The wanted size is a 32-bit number taken from received bytes, so a damaged stream could ask for
// nearly 4 GiB; this caps a reply at 1 MiB.
constexpr uint32_t kLargestReply = 1u << 20;

// Reads errno, so it must directly follow the failed call.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

SocketFd ListenOn(const char* ip) {
    sockaddr_storage address;
    const socklen_t length = MakeAddress(ip, 0, address);
    SocketFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd.Get(), SOMAXCONN) != 0) {
        return SocketFd();
    }
    return fd;
}

// Appends a reply to every whole twoway request from parsedAt on; a stream
// that is no longer Ice framing is left unanswered (the test compares the
// streams themselves).
void AnswerRequests(const std::string& received, size_t& parsedAt, std::string& out, Payload& replies) {
    for (;;) {
        const uint32_t size = ice::MessageSize(received, parsedAt);
        // parsedAt stays at the start of an incomplete message: with 30 of 40 bytes here nothing
        // happens, and once the other 10 arrive the message is answered and parsedAt moves on by
        // 40. A size of 0 would loop forever without the first test.
        if (size < ice::kHeaderSize || received.size() - parsedAt < size) return;
        // Id 0 marks a oneway request, which gets no reply but is still stepped over.
        if (ice::MessageType(received, parsedAt) == ice::kRequest && ice::RequestId(received, parsedAt) != 0) {
            const uint32_t wanted = std::min(ice::WantedReplyBytes(received, parsedAt), kLargestReply);
            out += ice::Reply(ice::RequestId(received, parsedAt), wanted, replies);
        }
        parsedAt += size;
    }
}

}  // namespace

struct FaultDestination::Connection {
    SocketFd fd;
    std::atomic<bool> closing{false};  // this end gave up waiting for the server
    bool served = false;
    Record record;
    std::thread thread;
};

FaultDestination::FaultDestination() : listener_(ListenOn(kIp)) {
    if (listener_.Valid()) port_ = LocalPort(listener_.Get());
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultDestination::~FaultDestination() {
    stop_ = true;
    // Joined first, so the list can no longer grow while the loop below walks it without the lock.
    acceptor_.join();
    for (auto& connection : connections_) connection->thread.join();
}

void FaultDestination::Prepare(Setup setup) {
    std::lock_guard<std::mutex> lock(mutex_);
    setup_ = std::move(setup);
}

size_t FaultDestination::Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

// The index counts connections in the order they were accepted. A connection closed from this end,
// after the timeout, has a record with ended still false; an empty record means it never came or
// never finished.
FaultDestination::Record FaultDestination::WaitEnded(size_t index, int timeoutMs) {
    constexpr int kClosingMs = 5000;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto served = [&] { return index < connections_.size() && connections_[index]->served; };
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), served) && index < connections_.size()) {
        connections_[index]->closing = true;
        changed_.wait_for(lock, std::chrono::milliseconds(kClosingMs), served);
    }
    return served() ? connections_[index]->record : Record{};
}

void FaultDestination::AcceptLoop() {
    while (!stop_ && listener_.Valid()) {
        pollfd ready{listener_.Get(), POLLIN, 0};
        if (::poll(&ready, 1, kPollMs) <= 0) continue;
        SocketFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.Valid()) continue;
        // Held until the thread is stored, so others see only complete entries. The entries are on
        // the heap, so the reference given to the thread survives growth of the list.
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(std::make_unique<Connection>());
        Connection& connection = *connections_.back();
        connection.fd = std::move(fd);
        connection.thread = std::thread([this, &connection, setup = setup_] { Serve(connection, setup); });
        changed_.notify_all();
    }
}

void FaultDestination::Serve(Connection& connection, Setup setup) {
    Payload replies(setup.seed);
    const int fd = connection.fd.Get();
    std::string out = ice::ValidateConnection() + setup.bulk;
    size_t sent = 0;
    std::string received;
    size_t parsedAt = 0;
    int64_t nextReadAt = 0;
    bool ended = false;
    bool reset = false;
    std::vector<char> buffer(kReadBytes);
    while (!stop_ && !ended && !connection.closing) {
        const int64_t now = MonotonicMs();
        const bool mayRead = now >= nextReadAt;
        // POLLOUT is asked for only with bytes pending; a writable socket would otherwise end each
        // poll at once and make the loop spin.
        pollfd ready{fd, static_cast<short>((mayRead ? POLLIN : 0) | (sent < out.size() ? POLLOUT : 0)), 0};
        ::poll(&ready, 1, mayRead ? kPollMs : static_cast<int>(std::min<int64_t>(kPollMs, nextReadAt - now)));
        if (sent < out.size()) {
            const ssize_t n = ::send(fd, out.data() + sent, std::min(kSendBytes, out.size() - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n < 0 && !WouldBlock()) ended = reset = true;
        }
        if (!mayRead || ended) continue;
        // With a pause set, each small read is followed by a wait, so unread data backs up towards
        // the sender.
        const size_t limit = setup.readPauseMs > 0 ? kSlowReadBytes : kReadBytes;
        const ssize_t got = ::recv(fd, buffer.data(), limit, MSG_DONTWAIT);
        // Zero bytes means an orderly close, an error a broken connection; only the latter counts
        // as reset.
        if (got == 0 || (got < 0 && !WouldBlock())) {
            ended = true;
            reset = got < 0;
        } else if (got > 0) {
            received.append(buffer.data(), static_cast<size_t>(got));
            AnswerRequests(received, parsedAt, out, replies);
            if (setup.readPauseMs > 0) nextReadAt = MonotonicMs() + setup.readPauseMs;
        }
    }
    connection.fd.Close();
    std::lock_guard<std::mutex> lock(mutex_);
    connection.record.received = std::move(received);
    // Only what the socket accepted: of 100000 bytes queued and 65536 sent, the first 65536.
    connection.record.sent = out.substr(0, sent);
    connection.record.ended = ended;
    connection.record.reset = reset;
    connection.served = true;
    changed_.notify_all();
}

}  // namespace zeltest
