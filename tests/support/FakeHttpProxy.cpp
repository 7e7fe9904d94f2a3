/*
 * Plays an HTTP CONNECT proxy on a loopback port, run by one thread that polls all of its sockets.
 * A request is read up to its blank line, recorded and answered from a script, and a tunnelling
 * reply then connects to a target and copies bytes both ways through per-connection buffers. Test
 * threads set the script and read the records under mutex_, which the proxy thread holds while it
 * works and releases around poll. The destructor raises the stop flag, wakes the poll and joins.
 */
#include "support/FakeHttpProxy.h"

#include "service/proxy/Base64.h"
#include "support/WaitForChange.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zeltest {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxRequestBytes = 32768;  // room for a scheme's token of several KB
constexpr int kIdlePollMs = 200;
// Used while half of a reply waits for its time. Timers run only at the start of a poll round, so
// that half may go out about this much late.
constexpr int kTimerPollMs = 5;
constexpr char kHeaderEnd[] = "\r\n\r\n";

// Reads errno, so it has to come straight after the failed call. An interrupted call counts as one
// to repeat.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Value of the named header (case-insensitive name), empty when absent.
std::string HeaderValue(const std::string& request, const std::string& name) {
    // Lowercasing keeps offsets equal, so the name is found here while the value is cut from the
    // original text. Base64 would not survive a change of case.
    std::string lower = request;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading line break ties the match to the start of a line: "Authorization" does not match
    // inside "Proxy-Authorization".
    std::string key = "\r\n" + name + ":";
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.find(key);
    if (at == std::string::npos) return {};
    size_t begin = request.find_first_not_of(' ', at + key.size());
    if (begin == std::string::npos) return {};
    size_t end = request.find("\r\n", begin);
    return request.substr(begin, end - begin);
}

// host and port of "CONNECT host:port HTTP/1.1"; port 0 when it does not parse.
std::pair<std::string, uint16_t> ConnectTarget(const std::string& request) {
    size_t begin = request.find(' ');
    size_t end = request.find(' ', begin + 1);
    if (begin == std::string::npos || end == std::string::npos) return {"", 0};
    std::string authority = request.substr(begin + 1, end - begin - 1);
    // The last colon is the port's, since an IPv6 host has colons of its own: "[::1]:443" gives
    // "[::1]", stripped to "::1", and 443.
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return {"", 0};
    std::string host = authority.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long port = std::strtoul(authority.c_str() + colon + 1, nullptr, 10);
    // A port above 65535 becomes 0 instead of wrapping, and text without digits gives 0 as well.
    return {host, port <= 0xffff ? static_cast<uint16_t>(port) : uint16_t{0}};
}

}  // namespace

// Gives "user:password", or an empty string for another scheme or for Base64 that does not decode.
std::string DecodeBasicCredentials(const std::string& authorization) {
    const std::string kScheme = "Basic ";
    if (authorization.compare(0, kScheme.size(), kScheme) != 0) return {};
    return zel::Base64Decode(std::string_view(authorization).substr(kScheme.size())).value_or(std::string());
}

// State of one accepted client and its tunnel. Entries stay in connections_ after their sockets
// close, so indexes hold and ConnectionCount covers the clients accepted so far.
struct FakeHttpProxy::Connection {
    size_t index = 0;  // in accept order
    SocketFd client;
    SocketFd target;
    std::string inbuf;
    // Holds the reply and then the target's bytes, in the order the client must see them.
    std::string toClient;
    std::string laterPart;  // second half of a split reply, due at laterAt
    // Monotonic milliseconds, or -1 when no second half is pending.
    int64_t laterAt = -1;
    bool closeWhenFlushed = false;
    bool resetWhenFlushed = false;
    bool tunnelling = false;
    // The connect was started but its outcome is not yet known, so nothing may be sent to the
    // target.
    bool targetConnecting = false;
    std::string toTarget;
    bool clientEof = false;
    bool targetEof = false;
    // Keeps the client's end of stream from being passed on more than once.
    bool targetShutDown = false;
};

FakeHttpProxy::Reply FakeHttpProxy::Reply::Established() {
    return Raw("HTTP/1.1 200 Connection established\r\n\r\n", true, false);
}

// The text is empty, so nothing has to be flushed and the connection is reset as soon as the
// request has been answered.
FakeHttpProxy::Reply FakeHttpProxy::Reply::ResetAtOnce() {
    Reply reply = Raw("", false, true);
    reply.resetAfter = true;
    return reply;
}

FakeHttpProxy::Reply FakeHttpProxy::Reply::AuthRequired() {
    return Raw("HTTP/1.1 407 Proxy Authentication Required\r\n"
               "Proxy-Authenticate: Basic realm=\"fake\"\r\n"
               "Content-Length: 0\r\n"
               "Connection: close\r\n\r\n",
               false, true);
}

FakeHttpProxy::Reply FakeHttpProxy::Reply::Status(int code, const std::string& reason) {
    return Raw("HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
               false, true);
}

FakeHttpProxy::Reply FakeHttpProxy::Reply::Raw(const std::string& text, bool tunnel, bool closeAfter) {
    Reply reply;
    reply.text = text;
    reply.tunnel = tunnel;
    reply.closeAfter = closeAfter;
    return reply;
}

// Works on a copy, so a shared reply stays whole. A split at 0, or at or past the end of the text,
// sends it in one piece.
FakeHttpProxy::Reply FakeHttpProxy::Reply::SplitAt(size_t at, int pause) const {
    Reply reply = *this;
    reply.splitAt = at;
    reply.pauseMs = pause;
    return reply;
}

FakeHttpProxy::FakeHttpProxy() : FakeHttpProxy(Family::IPv4) {}

// The listener and port are ready before the thread starts, so a client may connect as soon as the
// constructor returns.
FakeHttpProxy::FakeHttpProxy(Family family) : family_(family) {
    listener_ = ListenLoopback(family_);
    port_ = LocalPort(listener_.Get());
    thread_ = std::thread([this] { Loop(); });
}

FakeHttpProxy::~FakeHttpProxy() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Without this the join could wait out the idle poll.
    Wake();
    thread_.join();
}

std::string FakeHttpProxy::Ip() const { return LoopbackText(family_); }

void FakeHttpProxy::Wake() const { wake_.Wake(); }

// A non-empty address here overrides the one named in the CONNECT request.
void FakeHttpProxy::SetTarget(const std::string& ip, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    targetIp_ = ip;
    targetPort_ = port;
}

// Replies are picked by the request's number over all connections, counted from the start. Set
// after two requests, the list is first read at element 2.
void FakeHttpProxy::SetReplies(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_ = std::move(replies);
}

void FakeHttpProxy::SetDefaultReply(const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultReply_ = reply;
}

void FakeHttpProxy::RequireCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    expectedCredentials_ = user + ":" + password;
}

std::vector<std::string> FakeHttpProxy::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t FakeHttpProxy::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// Gives SIZE_MAX for a request that has not arrived.
size_t FakeHttpProxy::RequestConnection(size_t request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request < requestConnections_.size() ? requestConnections_[request] : SIZE_MAX;
}

size_t FakeHttpProxy::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

// Counts clients whose end of stream or read error was seen, a half-close included. Connections
// the proxy closed by itself are not counted.
size_t FakeHttpProxy::ClientClosedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                             [](const std::unique_ptr<Connection>& conn) { return conn->clientEof; }));
}

std::string FakeHttpProxy::ProxyAuthorization(size_t request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request < requests_.size() ? HeaderValue(requests_[request], "Proxy-Authorization") : std::string();
}

uint64_t FakeHttpProxy::BytesToTarget() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return toTarget_;
}

std::vector<std::string> FakeHttpProxy::Errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

bool FakeHttpProxy::WaitUntil(const std::function<bool()>& pred, int timeoutMs) const {
    return WaitForChange(mutex_, changed_, pred, timeoutMs);
}

// ---------------------------------------------------------------- proxy thread

void FakeHttpProxy::Loop() {
    for (;;) {
        {
            // The lock ends with this block because PollOnce takes the same mutex itself.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        PollOnce();
        changed_.notify_all();
    }
}

void FakeHttpProxy::PollOnce() {
    struct Slot {
        Connection* conn;
        bool target;
    };
    // fds and slots run in parallel: entries 0 and 1 are the wake pipe and the listener, with
    // placeholder slots, and the sockets of connections follow.
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    int timeoutMs = kIdlePollMs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Goes before the poll set is built, so a half that has come due asks for POLLOUT in this
        // same round.
        RunTimers();
        fds.push_back(pollfd{wake_.ReadFd(), POLLIN, 0});
        slots.push_back(Slot{nullptr, false});
        fds.push_back(pollfd{listener_.Get(), POLLIN, 0});
        slots.push_back(Slot{nullptr, false});
        for (auto& conn : connections_) {
            // A client that has ended and is owed nothing is left out, as its hang-up would make
            // poll return at once again and again.
            if (conn->client.Valid() && !(conn->clientEof && conn->toClient.empty())) {
                short events = conn->clientEof ? 0 : POLLIN;
                const bool closeDue = conn->closeWhenFlushed && conn->laterAt < 0;  // an empty reply, say
                // A due close asks for writability even with nothing to send. That brings poll
                // back at once so that FlushClient can close.
                if (!conn->toClient.empty() || closeDue) events |= POLLOUT;
                fds.push_back(pollfd{conn->client.Get(), events, 0});
                slots.push_back(Slot{conn.get(), false});
            }
            if (conn->target.Valid()) {
                // Target bytes wait until the whole reply has gone out.
                short events = conn->targetEof || conn->laterAt >= 0 ? 0 : POLLIN;
                if (conn->targetConnecting || !conn->toTarget.empty()) events |= POLLOUT;
                fds.push_back(pollfd{conn->target.Get(), events, 0});
                slots.push_back(Slot{conn.get(), true});
            }
            if (conn->laterAt >= 0) timeoutMs = kTimerPollMs;
        }
    }
    ::poll(fds.data(), fds.size(), timeoutMs);

    // Slot pointers outlive the unlocked poll: only this thread changes connections_, and its
    // elements are held by unique_ptr, so growth of the list does not move them.
    std::lock_guard<std::mutex> lock(mutex_);
    if (fds[0].revents) wake_.Drain();
    if (fds[1].revents) AcceptAll();
    for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Connection& conn = *slots[i].conn;
        if (slots[i].target) {
            // Validity is checked again because serving the client's slot earlier in this loop may
            // have closed the target.
            if (conn.target.Valid()) ServeTarget(conn);
        } else if (conn.client.Valid()) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadClient(conn);
        }
    }
    // Sends what this round has queued without another poll. Client sockets do not block, so an
    // attempt on a full one simply leaves the bytes queued.
    for (auto& conn : connections_) {
        if (conn->client.Valid()) FlushClient(*conn);
        if (conn->target.Valid() && !conn->targetConnecting && !conn->toTarget.empty()) ServeTarget(*conn);
    }
}

void FakeHttpProxy::RunTimers() {
    const int64_t now = MonotonicMs();
    for (auto& conn : connections_) {
        if (conn->laterAt < 0 || now < conn->laterAt) continue;
        conn->toClient += conn->laterPart;
        conn->laterPart.clear();
        conn->laterAt = -1;
    }
}

void FakeHttpProxy::AcceptAll() {
    for (;;) {
        // Client reads and writes pass no MSG_DONTWAIT, so the socket must be non-blocking or one
        // slow client would stall the whole proxy.
        int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        SetNoDelay(fd);
        auto conn = std::make_unique<Connection>();
        conn->client = SocketFd(fd);
        conn->index = connections_.size();
        connections_.push_back(std::move(conn));
    }
}

void FakeHttpProxy::ReadClient(Connection& conn) {
    char buffer[kReadChunk];
    ssize_t n = ::recv(conn.client.Get(), buffer, sizeof buffer, 0);
    if (n < 0 && WouldBlock()) return;
    if (n <= 0) {
        conn.clientEof = true;
        // A clean end inside a tunnel closes only the client's sending side: the target may still
        // have bytes for it. Before a tunnel, or on an error, both sockets go.
        if (!conn.tunnelling || n < 0) {
            conn.client.Close();
            conn.target.Close();
        }
        return;
    }
    if (conn.tunnelling) {
        conn.toTarget.append(buffer, static_cast<size_t>(n));
        return;
    }
    conn.inbuf.append(buffer, static_cast<size_t>(n));
    // Searches the whole buffer, since the blank line may be spread over two reads.
    size_t end = conn.inbuf.find(kHeaderEnd);
    if (end == std::string::npos) {
        if (conn.inbuf.size() > kMaxRequestBytes) {
            errors_.push_back("request header over " + std::to_string(kMaxRequestBytes) + " bytes");
            conn.client.Close();
        }
        return;
    }
    std::string request = conn.inbuf.substr(0, end + 4);
    // What follows the header stays in inbuf, where StartTunnel picks it up as the first tunnel
    // bytes.
    conn.inbuf.erase(0, end + 4);
    // Has to come before Answer, because ChooseReply takes the size of this list less one as the
    // request's number.
    requests_.push_back(request);
    requestConnections_.push_back(conn.index);
    Answer(conn, request);
}

void FakeHttpProxy::Answer(Connection& conn, const std::string& request) {
    Reply reply = ChooseReply(request);
    // The mark is replaced before the split, so splitAt counts bytes of the expanded text.
    const size_t mark = reply.text.find(Reply::kRequestMark);
    if (mark != std::string::npos) reply.text.replace(mark, std::strlen(Reply::kRequestMark), request);
    if (conn.laterAt >= 0) {
        // The second half of a split reply still waits: this one follows it.
        conn.laterPart += reply.text;
    } else if (reply.splitAt > 0 && reply.splitAt < reply.text.size()) {
        // With the 39-byte Established text and SplitAt(12, 50), "HTTP/1.1 200" goes out now and
        // the other 27 bytes 50 ms later.
        conn.toClient += reply.text.substr(0, reply.splitAt);
        conn.laterPart = reply.text.substr(reply.splitAt);
        conn.laterAt = MonotonicMs() + reply.pauseMs;
    } else {
        conn.toClient += reply.text;
    }
    // Returns before the close flags are set, so closeAfter and resetAfter have no effect on a
    // tunnelling reply.
    if (reply.tunnel) {
        StartTunnel(conn, request);
        return;
    }
    conn.closeWhenFlushed = reply.closeAfter || reply.resetAfter;
    conn.resetWhenFlushed = reply.resetAfter;
}

// A scripted reply wins over the credential check, and the default reply serves only when no
// credentials are required. With them, a missing header gets 407, a wrong value 401 and a match
// the tunnel.
FakeHttpProxy::Reply FakeHttpProxy::ChooseReply(const std::string& request) {
    size_t index = requests_.size() - 1;
    if (index < replies_.size()) return replies_[index];
    if (!expectedCredentials_) return defaultReply_;
    std::string authorization = HeaderValue(request, "Proxy-Authorization");
    if (authorization.empty()) return Reply::AuthRequired();
    if (DecodeBasicCredentials(authorization) != *expectedCredentials_) return Reply::Status(401, "Unauthorized");
    return Reply::Established();
}

void FakeHttpProxy::StartTunnel(Connection& conn, const std::string& request) {
    auto [ip, port] = targetIp_.empty() ? ConnectTarget(request) : std::make_pair(targetIp_, targetPort_);
    conn.tunnelling = true;
    conn.toTarget = conn.inbuf;  // bytes the client sent right behind its request
    conn.inbuf.clear();
    conn.target = StartConnect(ip, port);
    // The reply text is already queued, so the client still receives it before the close.
    if (!conn.target.Valid()) {
        errors_.push_back("cannot connect to target " + ip + ":" + std::to_string(port));
        conn.closeWhenFlushed = true;
        return;
    }
    conn.targetConnecting = true;
}

void FakeHttpProxy::ServeTarget(Connection& conn) {
    if (conn.targetConnecting) {
        // Asks without waiting whether the connect has ended, as this may be called before it has.
        pollfd probe{conn.target.Get(), POLLOUT, 0};
        if (::poll(&probe, 1, 0) <= 0) return;
        // A failed connect also makes the socket writable; only the pending error tells the two
        // apart.
        if (int error = PendingSocketError(conn.target.Get())) {
            errors_.push_back("target connect failed, errno " + std::to_string(error));
            conn.target.Close();
            conn.closeWhenFlushed = true;
            return;
        }
        conn.targetConnecting = false;
    }
    if (!conn.toTarget.empty()) {
        ssize_t n = ::send(conn.target.Get(), conn.toTarget.data(), conn.toTarget.size(), MSG_NOSIGNAL);
        if (n > 0) {
            conn.toTarget.erase(0, static_cast<size_t>(n));
            toTarget_ += static_cast<uint64_t>(n);
        }
    }
    // The client's end is passed on only when its last bytes have gone out, or the target would
    // miss them.
    if (conn.clientEof && conn.toTarget.empty() && !conn.targetShutDown) {
        ::shutdown(conn.target.Get(), SHUT_WR);
        conn.targetShutDown = true;
    }
    // While half of the reply is still waiting, target bytes stay unread; in toClient they would
    // get ahead of it.
    if (conn.targetEof || conn.laterAt >= 0) return;
    char buffer[kReadChunk];
    ssize_t n = ::recv(conn.target.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        conn.toClient.append(buffer, static_cast<size_t>(n));
        return;
    }
    if (n < 0 && WouldBlock()) return;
    // The target went away: pass an abortive end on as one, an orderly one once flushed.
    conn.targetEof = true;
    if (n < 0) {
        conn.client.Reset();
        conn.target.Close();
        return;
    }
    // The close waits until FlushClient has sent what is left in toClient.
    conn.closeWhenFlushed = true;
}

void FakeHttpProxy::FlushClient(Connection& conn) {
    if (!conn.toClient.empty()) {
        ssize_t n = ::send(conn.client.Get(), conn.toClient.data(), conn.toClient.size(), MSG_NOSIGNAL);
        // The client is gone, so the tunnel has no receiver and both ends are closed.
        if (n < 0 && !WouldBlock()) {
            conn.client.Close();
            conn.target.Close();
            return;
        }
        if (n > 0) conn.toClient.erase(0, static_cast<size_t>(n));
    }
    // An empty buffer alone is not enough: during a split reply it is empty between the halves,
    // and closing then would cut the reply short.
    if (conn.toClient.empty() && conn.laterAt < 0 && conn.closeWhenFlushed) {
        if (conn.resetWhenFlushed) conn.client.Reset();
        conn.client.Close();
        conn.target.Close();
    }
}

}  // namespace zeltest
