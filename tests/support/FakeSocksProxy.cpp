/*
 * Runs a scripted SOCKS server on one background thread: Loop accepts a client, Serve picks its
 * answer and reads the version byte, Socks5 or Socks4 parses the rest and replies, and Relay
 * copies bytes once a grant has been written. Client sockets are non-blocking and waits are cut
 * into short polls, so the destructor can stop the thread in the middle of a conversation. The
 * script and the records are shared with the test thread under mutex_, which is released before
 * any socket work. An answer is chosen at accept time, so the script has to be in place before the
 * client connects.
 */
#include "support/FakeSocksProxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "support/WaitForChange.h"

namespace zeltest {
namespace {

// The longest single poll, and so roughly how late a waiting loop notices stop_.
constexpr int kPollMs = 50;
// Bounds one wait for readiness, not a whole message: ReadExact starts a new bound after each
// chunk it receives.
constexpr int kReadBoundMs = 10000;
constexpr size_t kRelayChunk = 65536;
constexpr int kSplitPauseMs = 100;

std::string AddressText(int family, const std::string& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes.data(), text, sizeof text);
    return text;
}

// Network byte order: 0x1F 0x90 gives 0x1F00 | 0x90 = 8080. The casts to uint8_t matter where char
// is signed, since 0x90 would otherwise turn negative and its sign bits would overwrite the high
// byte.
uint16_t PortOf(const std::string& two) {
    return static_cast<uint16_t>(static_cast<uint8_t>(two[0]) << 8 | static_cast<uint8_t>(two[1]));
}

// The IPv4 address of a name, as a proxy that resolves for its clients.
std::string Resolve(const std::string& name) {
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    return text;
}

// True means that poll reported something, which includes an error or hang-up; the caller learns
// which from its next socket call. False means the bound passed or stop was set.
bool WaitReady(int fd, short events, const std::atomic<bool>& stop, int boundMs) {
    const int64_t deadline = MonotonicMs() + boundMs;
    while (!stop && MonotonicMs() < deadline) {
        pollfd probe{fd, events, 0};
        if (::poll(&probe, 1, kPollMs) > 0) return true;
    }
    return false;
}

bool SendAll(int fd, const char* data, size_t size, const std::atomic<bool>& stop) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // could end the whole test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitReady(fd, POLLOUT, stop, kReadBoundMs)) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

FakeSocksProxy::FakeSocksProxy() : listener_(ListenLoopback(Family::IPv4)) {
    port_ = LocalPort(listener_.Get());
    thread_ = std::thread([this] { Loop(); });
}

// The thread uses the other members, so it must be joined before they are destroyed.
FakeSocksProxy::~FakeSocksProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void FakeSocksProxy::SetAnswers(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = std::move(answers);
}

void FakeSocksProxy::RequireCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    user_ = user;
    password_ = password;
    credentials_ = true;
}

std::vector<FakeSocksProxy::Request> FakeSocksProxy::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t FakeSocksProxy::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::vector<std::string> FakeSocksProxy::Errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

bool FakeSocksProxy::WaitUntil(const std::function<bool()>& pred, int timeoutMs) const {
    return WaitForChange(mutex_, changed_, pred, timeoutMs);
}

// Takes mutex_ itself, so it must not be called with the lock held.
void FakeSocksProxy::Error(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(what);
}

void FakeSocksProxy::Loop() {
    while (!stop_) {
        if (!WaitReady(listener_.Get(), POLLIN, stop_, kPollMs)) continue;
        const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        SetNoDelay(fd);
        Serve(SocketFd(fd));
    }
}

void FakeSocksProxy::Serve(SocketFd client) {
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A connection uses up its answer even if it never sends a byte.
        if (connections_ < answers_.size()) answer = answers_[connections_];
        ++connections_;
    }
    changed_.notify_all();
    Request request;
    std::string version;
    bool granted = false;
    bool ok = ReadExact(client.Get(), 1, version, request);
    if (ok) {
        request.version = static_cast<uint8_t>(version[0]);
        if (request.version == 5) {
            ok = Socks5(client.Get(), request, answer, granted);
        } else if (request.version == 4) {
            ok = Socks4(client.Get(), request, answer, granted);
        } else {
            Error("not SOCKS: version " + std::to_string(request.version));
            ok = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded even when the handshake broke off, with whatever was parsed by then. This
        // happens after the reply is written, so a client may see its reply before Requests()
        // shows the entry; WaitUntil bridges that gap.
        requests_.push_back(request);
    }
    changed_.notify_all();
    if (ok && granted) Relay(client, request);
}

// Returns false when the conversation broke off. A refusal that was delivered in full returns true
// with granted left false, and Serve relays only when both are true.
bool FakeSocksProxy::Socks5(int fd, Request& request, const Answer& answer, bool& granted) {
    std::string part;
    // The count is passed by value, so part can supply the length and then be overwritten: 02 00
    // 02 yields the methods 0 and 2.
    if (!ReadExact(fd, 1, part, request) || !ReadExact(fd, static_cast<uint8_t>(part[0]), part, request)) return false;
    request.methods.assign(part.begin(), part.end());
    bool wantCredentials = false;
    std::string user;
    std::string password;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wantCredentials = credentials_;
        user = user_;
        password = password_;
    }
    const int method = answer.method >= 0 ? answer.method : (wantCredentials ? 0x02 : 0x00);
    // The braces build a string of two bytes; parentheses would mean five copies of the method
    // byte.
    if (!WriteReply(fd, std::string{5, static_cast<char>(method)}, 0)) return false;
    if (method == 0xFF) return true;
    if (method == 0x02) {
        std::string field;
        if (!ReadExact(fd, 2, field, request)) return false;
        if (!ReadExact(fd, static_cast<uint8_t>(field[1]), request.user, request)) return false;
        if (!ReadExact(fd, 1, field, request)) return false;
        if (!ReadExact(fd, static_cast<uint8_t>(field[0]), request.password, request)) return false;
        const bool accepted = request.user == user && request.password == password;
        // The status goes out before the failure return, so a rejected client reads it before the
        // connection closes.
        if (!WriteReply(fd, std::string{1, static_cast<char>(accepted ? 0 : 1)}, 0) || !accepted) return false;
    }
    std::string head;
    if (!ReadExact(fd, 4, head, request)) return false;
    request.atyp = static_cast<uint8_t>(head[3]);
    std::string address;
    if (request.atyp == 1) {
        if (!ReadExact(fd, 4, address, request)) return false;
        request.host = AddressText(AF_INET, address);
    } else if (request.atyp == 4) {
        if (!ReadExact(fd, 16, address, request)) return false;
        request.host = AddressText(AF_INET6, address);
    } else if (request.atyp == 3) {
        if (!ReadExact(fd, 1, address, request) ||
            !ReadExact(fd, static_cast<uint8_t>(address[0]), request.host, request)) {
            return false;
        }
    } else {
        Error("address type " + std::to_string(request.atyp));
        return false;
    }
    std::string port;
    if (!ReadExact(fd, 2, port, request)) return false;
    request.port = PortOf(port);
    const std::string reply{5, static_cast<char>(answer.code), 0, 1, 127, 0, 0, 1, port[0], port[1]};
    granted = answer.code == 0x00;
    return WriteReply(fd, reply, answer.splitAt);
}

bool FakeSocksProxy::Socks4(int fd, Request& request, const Answer& answer, bool& granted) {
    std::string head;
    // Serve has already taken the version byte, so head holds the command at 0, the port at 1 and
    // the address at 3.
    if (!ReadExact(fd, 7, head, request) || !ReadUntilNul(fd, request.user, request)) return false;
    request.port = PortOf(head.substr(1, 2));
    const std::string ip = head.substr(3, 4);
    const bool named = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
    request.atyp = named ? 3 : 1;
    if (named) {
        if (!ReadUntilNul(fd, request.host, request)) return false;
    } else {
        request.host = AddressText(AF_INET, ip);
    }
    // The default answer carries the SOCKS5 success code 0x00, translated here so that one script
    // can serve both versions.
    const int code = answer.code == 0x00 ? 0x5A : answer.code;
    granted = code == 0x5A;
    return WriteReply(fd, std::string{0, static_cast<char>(code), 0, 0, 0, 0, 0, 0}, answer.splitAt);
}

// Never takes more than n bytes, so data sent early by the client stays in the socket for Relay.
// Zero succeeds at once with an empty out; a partial read is not added to raw.
bool FakeSocksProxy::ReadExact(int fd, size_t n, std::string& out, Request& request) {
    out.clear();
    while (out.size() < n) {
        if (!WaitReady(fd, POLLIN, stop_, kReadBoundMs)) return false;
        char buffer[256];
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return false;
        out.append(buffer, static_cast<size_t>(got));
    }
    request.raw += out;
    return true;
}

// Reads single bytes because the length is unknown and reading ahead would swallow what follows.
// The NUL reaches raw but not out, and must be among the first 1024 bytes.
bool FakeSocksProxy::ReadUntilNul(int fd, std::string& out, Request& request) {
    out.clear();
    std::string byte;
    for (size_t i = 0; i < 1024; ++i) {
        if (!ReadExact(fd, 1, byte, request)) return false;
        if (byte[0] == '\0') return true;
        out += byte;
    }
    Error("no NUL within 1024 bytes");
    return false;
}

bool FakeSocksProxy::WriteReply(int fd, const std::string& reply, size_t splitAt) {
    // A split of 3 in a 10-byte reply writes 3 bytes, then 7; a split at or past the end writes it
    // whole.
    if (splitAt == 0 || splitAt >= reply.size()) return SendAll(fd, reply.data(), reply.size(), stop_);
    if (!SendAll(fd, reply.data(), splitAt, stop_)) return false;
    // Long enough for the first part to arrive in a read of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSplitPauseMs));
    return SendAll(fd, reply.data() + splitAt, reply.size() - splitAt, stop_);
}

// Until either end closes; a target that breaks resets the client, as a
// proxy that loses the far end does.
void FakeSocksProxy::Relay(SocketFd& client, const Request& request) {
    const std::string ip = request.atyp == 3 ? Resolve(request.host) : request.host;
    SocketFd target = StartConnect(ip, request.port);
    // A non-blocking connect turns writable on success and failure alike, so the pending error has
    // to be checked after the wait.
    if (!target.Valid() || !WaitReady(target.Get(), POLLOUT, stop_, kReadBoundMs) ||
        PendingSocketError(target.Get()) != 0) {
        Error("cannot connect to " + request.host + ":" + std::to_string(request.port));
        return;
    }
    SetNoDelay(target.Get());
    char buffer[kRelayChunk];
    while (!stop_) {
        pollfd fds[2] = {{client.Get(), POLLIN, 0}, {target.Get(), POLLIN, 0}};
        if (::poll(fds, 2, kPollMs) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int from = fds[i].fd;
            const int to = i == 0 ? target.Get() : client.Get();
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0 || !SendAll(to, buffer, static_cast<size_t>(n), stop_)) {
                // Only a failed read from the target resets the client; an EOF from either side,
                // or a failed send, ends in an ordinary close.
                if (i == 1 && n < 0) client.Reset();
                return;
            }
        }
    }
}

}  // namespace zeltest
