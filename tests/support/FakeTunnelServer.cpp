/*
 * Runs a scripted tunnel server on one background thread that polls a wake pipe, the listener, the
 * tunnel connections and the forward destinations. A round fires due timers, builds the poll set,
 * waits without the lock, then accepts, reads and writes under it. Bytes read from a client go
 * through init parsing first and relay handling afterwards. Output collects in per-connection
 * control bytes and per-session streams, which WriteTo sends together. Test threads share this
 * state through mutex_: they change the script, queue work and wake the thread, or copy records
 * out, and waiting tests are notified after each round.
 */
#include "support/FakeTunnelServer.h"

#include "support/WaitForChange.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zeltest {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kWriteChunk = 262144;
// Longest wait of a round in which nothing happens. The script setters do not wake the thread, so
// this also bounds how long an idle round can go on before looking at the script again.
constexpr int kIdlePollMs = 200;
constexpr int kTimerPollMs = 5;
constexpr size_t kMaxInitBytes = 12 + 65535;

}  // namespace

// One client stream pair that outlives the connections carrying it. received and outgoing are
// positions as well as data: their sizes are the byte counts that a resume is checked against and
// answered with.
struct FakeTunnelServer::Session {
    size_t index = 0;
    std::string id;
    std::string received;
    // Sent bytes are not erased from here, because a resuming client may ask for any earlier
    // position again.
    std::string outgoing;
    // Index of the connection that carried the latest first connect or resume. Another connection
    // of the same session gets no more stream bytes, even if its socket is still open.
    size_t activeConnection = 0;
    // Forward mode: the connection to the destination.
    SocketFd dest;
    bool destConnecting = false;
    // Client bytes not yet accepted by the destination socket. Unlike outgoing, this is trimmed as
    // it is sent, since the destination side has no resume.
    std::string toDest;
    bool destEof = false;
    bool destShutdownWanted = false;
    // Kept on the session and not on the connection, so the close message for a finished
    // destination is queued once, even if the client resumes later.
    bool destEofReported = false;
};

// State of one accepted socket. Entries stay in connections_ after the socket closes, so an index
// stays valid for the poll slots, the records and the tests.
struct FakeTunnelServer::Connection {
    size_t index = 0;
    SocketFd fd;
    bool initDone = false;
    std::string inbuf;
    // Empty until an init is accepted; a connection whose resume was refused keeps it empty, and
    // its later bytes reach raw but no session.
    std::optional<size_t> session;
    std::string control;           // reply, close messages, raw bytes: written before stream bytes
    std::string pendingReply;      // a delayed reply, moved to control at replyAt
    bool pendingStreaming = false;
    // Due time on the MonotonicMs clock; -1 means that no reply is waiting.
    int64_t replyAt = -1;
    bool streaming = false;        // the reply was an ack: the outgoing stream flows
    // Position in the session's outgoing stream, which starts at the client's reported count on a
    // resume. relaySent starts at 0 on each connection, so a resume at 500 that sends 100 bytes
    // ends with 600 here and 100 there.
    uint64_t streamOffset = 0;
    // Counts the bytes after the init as they came in, before close messages are cut out. Fault
    // limits on reception are measured against it.
    uint64_t relayReceived = 0;
    uint64_t relaySent = 0;
    std::string raw;
    std::optional<Drop> dropRequested;
    bool hungUp = false;  // reported a hang-up while reading was paused
    std::string repeat;   // an endless reply, refilled into control
    uint64_t bytesSent = 0;
    std::string peerIp;
};

FakeTunnelServer::InitReply FakeTunnelServer::InitReply::Close(const std::string& reason) {
    InitReply reply;
    reply.kind = Kind::Close;
    reply.closeReason = reason;
    return reply;
}

FakeTunnelServer::InitReply FakeTunnelServer::InitReply::Nothing() {
    InitReply reply;
    reply.kind = Kind::Nothing;
    return reply;
}

FakeTunnelServer::FakeTunnelServer() : FakeTunnelServer(Options{}) {}

// The listener and port are set before the thread starts, so clients can connect as soon as the
// constructor returns and Port() needs no lock.
FakeTunnelServer::FakeTunnelServer(Options options) : options_(options) {
    listener_ = options_.ip.empty() ? ListenLoopback(options_.family, options_.receiveBuffer)
                                    : ListenOn(options_.ip, options_.receiveBuffer);
    port_ = LocalPort(listener_.Get());
    thread_ = std::thread([this] { Loop(); });
}

// The lock must be released before the join, because Loop takes it to see stopping_. Without the
// wake, the join could wait for a whole idle poll.
FakeTunnelServer::~FakeTunnelServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    Wake();
    thread_.join();
}

std::string FakeTunnelServer::Ip() const { return options_.ip.empty() ? LoopbackText(options_.family) : options_.ip; }

void FakeTunnelServer::Wake() const { wake_.Wake(); }

// ---------------------------------------------------------------- script

void FakeTunnelServer::SetInitReply(const InitReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultReply_ = reply;
}

// The entry replaces the default reply completely, with no merging of fields. The connection need
// not exist yet: replies are looked up by number when its init arrives.
void FakeTunnelServer::SetInitReplyFor(size_t connection, const InitReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[connection] = reply;
}

// Forward has to be set before a session's first connect, since StartSession opens the destination
// only at that point. Echo and Sink are looked up for each chunk received.
void FakeTunnelServer::SetRelay(Relay relay) {
    std::lock_guard<std::mutex> lock(mutex_);
    relay_ = relay;
}

void FakeTunnelServer::SetForwardTarget(const std::string& ip, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    forwardIp_ = ip;
    forwardPort_ = port;
}

void FakeTunnelServer::SetCloseOnDestinationEof(std::optional<std::string> reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    destinationEofReason_ = std::move(reason);
}

void FakeTunnelServer::SetDropOnDestinationEof(std::optional<Drop> how) {
    std::lock_guard<std::mutex> lock(mutex_);
    destinationEofDrop_ = how;
}

void FakeTunnelServer::AddFault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

// ---------------------------------------------------------------- actions
// Sockets belong to the server thread: actions only leave a note and wake it.

void FakeTunnelServer::DropConnection(size_t connection, Drop how) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unknown connection is ignored. The request is carried out by WriteTo, which checks it
        // before writing, so bytes still queued at that time are not sent.
        if (Connection* conn = FindConnection(connection)) conn->dropRequested = how;
    }
    Wake();
}

// Only queues the message; the connection stays open until the client, a fault or a drop ends it.
void FakeTunnelServer::SendClose(size_t connection, const std::string& reason) { SendRaw(connection, EncodeClose(reason)); }

void FakeTunnelServer::SendRaw(size_t connection, const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Connection* conn = FindConnection(connection)) conn->control += bytes;
    }
    Wake();
}

void FakeTunnelServer::PushToClient(size_t session, const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Works while no connection is open too: the bytes wait in the stream and go out after the
        // next resume.
        if (session < sessions_.size()) sessions_[session]->outgoing += bytes;
    }
    Wake();
}

void FakeTunnelServer::SetReadingPaused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readingPaused_ = paused;
    }
    Wake();
}

// ---------------------------------------------------------------- records

size_t FakeTunnelServer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

size_t FakeTunnelServer::OpenConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closed connections stay in the list, so the valid descriptors have to be counted instead of
    // taking its size.
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                             [](const auto& conn) { return conn->fd.Valid(); }));
}

std::vector<FakeTunnelServer::InitRecord> FakeTunnelServer::Inits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can read it while the server thread goes
    // on adding records.
    return inits_;
}

size_t FakeTunnelServer::SessionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

std::string FakeTunnelServer::SessionId(size_t session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session < sessions_.size() ? sessions_[session]->id : std::string();
}

std::string FakeTunnelServer::Received(size_t session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session < sessions_.size() ? sessions_[session]->received : std::string();
}

uint64_t FakeTunnelServer::ReceivedCount(size_t session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session < sessions_.size() ? sessions_[session]->received.size() : 0;
}

std::string FakeTunnelServer::ConnectionBytes(size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection < connections_.size() ? connections_[connection]->raw : std::string();
}

uint64_t FakeTunnelServer::BytesSent(size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection < connections_.size() ? connections_[connection]->bytesSent : 0;
}

std::string FakeTunnelServer::PeerIp(size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection < connections_.size() ? connections_[connection]->peerIp : std::string();
}

std::vector<FakeTunnelServer::CloseRecord> FakeTunnelServer::ClientCloses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
}

std::vector<std::string> FakeTunnelServer::Errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

bool FakeTunnelServer::WaitUntil(const std::function<bool()>& pred, int timeoutMs) const {
    // The predicates below call getters that lock mutex_ themselves. std::mutex is not recursive,
    // so running pred with the lock held would deadlock.
    return WaitForChange(mutex_, changed_, pred, timeoutMs);
}

bool FakeTunnelServer::WaitForConnections(size_t count, int timeoutMs) const {
    return WaitUntil([&] { return ConnectionCount() >= count; }, timeoutMs);
}

bool FakeTunnelServer::WaitForInits(size_t count, int timeoutMs) const {
    return WaitUntil([&] { return Inits().size() >= count; }, timeoutMs);
}

bool FakeTunnelServer::WaitForReceived(size_t session, uint64_t bytes, int timeoutMs) const {
    return WaitUntil([&] { return ReceivedCount(session) >= bytes; }, timeoutMs);
}

bool FakeTunnelServer::WaitForClientCloses(size_t count, int timeoutMs) const {
    return WaitUntil([&] { return ClientCloses().size() >= count; }, timeoutMs);
}

// ---------------------------------------------------------------- server thread

void FakeTunnelServer::Loop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        PollOnce();
        // Sent after every round, whether or not something changed; waiting tests decide by
        // evaluating their predicate again.
        changed_.notify_all();
    }
}

// Works in two locked phases with an unlocked poll between them. The first turns state into poll
// events; the second acts on the results and must check the state again, since other threads may
// have changed it during the wait.
void FakeTunnelServer::PollOnce() {
    enum class Kind { Wake, Listener, Tunnel, Dest };
    struct Slot {
        Kind kind;
        size_t index;
    };
    std::vector<pollfd> fds;
    // Runs parallel to fds: slots[i] tells what fds[i] belongs to. Add to both through the add
    // lambda only, or results reach the wrong object.
    std::vector<Slot> slots;
    int timeoutMs = kIdlePollMs;
    auto add = [&](int fd, short events, Kind kind, size_t index) {
        fds.push_back(pollfd{fd, events, 0});
        slots.push_back(Slot{kind, index});
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must come before the events are chosen, so that a reply falling due now is already in
        // control and asks for POLLOUT in this round.
        RunTimers();
        add(wake_.ReadFd(), POLLIN, Kind::Wake, 0);
        add(listener_.Get(), POLLIN, Kind::Listener, 0);
        for (auto& conn : connections_) {
            // poll reports a hang-up even when no events are asked for. A paused connection that
            // hung up would therefore end every wait at once, so it is left out until reading
            // resumes.
            if (!conn->fd.Valid() || (readingPaused_ && conn->hungUp)) continue;
            // With no POLLIN the unread data stays in the kernel buffer, so the client comes to
            // feel the back pressure.
            short events = readingPaused_ ? 0 : POLLIN;
            bool hasStream = false;
            if (conn->streaming && conn->session) {
                const Session& session = *sessions_[*conn->session];
                hasStream = session.activeConnection == conn->index && conn->streamOffset < session.outgoing.size();
            }
            // POLLOUT is asked for only when there is something to write; an idle socket is nearly
            // always writable and would turn the loop into a busy one.
            if (!conn->control.empty() || !conn->repeat.empty() || hasStream) events |= POLLOUT;
            add(conn->fd.Get(), events, Kind::Tunnel, conn->index);
            // A waiting reply shortens the poll for the whole round, so it goes out about 5 ms
            // late at most instead of 200.
            if (conn->replyAt >= 0) timeoutMs = kTimerPollMs;
        }
        for (auto& session : sessions_) {
            if (!session->dest.Valid()) continue;
            short events = session->destEof ? 0 : POLLIN;
            // A finished connect shows up as writability, and a wanted shutdown needs a round even
            // when no bytes are left to send.
            if (session->destConnecting || !session->toDest.empty() || session->destShutdownWanted) events |= POLLOUT;
            add(session->dest.Get(), events, Kind::Dest, session->index);
        }
    }
    ::poll(fds.data(), fds.size(), timeoutMs);

    // Indexes taken before the wait are still good: both lists only grow, and their elements are
    // held by pointer, so accepting more connections does not move them.
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < fds.size(); ++i) {
        short revents = fds[i].revents;
        if (revents == 0) continue;
        const Slot& slot = slots[i];
        switch (slot.kind) {
        case Kind::Wake:
            wake_.Drain();
            break;
        case Kind::Listener:
            AcceptAll();
            break;
        case Kind::Tunnel: {
            Connection& conn = *connections_[slot.index];
            if (readingPaused_ && (revents & (POLLHUP | POLLERR))) conn.hungUp = true;
            // The pause flag is read again because it may have been set during the poll. A hang-up
            // is also handled by reading, so data that arrived before it is not lost.
            if (!readingPaused_ && conn.fd.Valid() && (revents & (POLLIN | POLLHUP | POLLERR))) ReadFrom(conn);
            // ReadFrom may just have closed the socket, hence the second check.
            if (conn.fd.Valid() && (revents & POLLOUT)) WriteTo(conn);
            break;
        }
        case Kind::Dest:
            ServeDestination(*sessions_[slot.index]);
            break;
        }
    }
    // Faults that depend on counts and actions queued by other threads.
    for (auto& conn : connections_)
        if (conn->fd.Valid()) WriteTo(*conn);
}

void FakeTunnelServer::RunTimers() {
    const int64_t now = MonotonicMs();
    for (auto& conn : connections_) {
        if (conn->replyAt < 0 || now < conn->replyAt) continue;
        conn->replyAt = -1;
        conn->control += conn->pendingReply;
        conn->pendingReply.clear();
        // Streaming starts together with the reply and not earlier, so no stream byte can overtake
        // a delayed ack.
        conn->streaming = conn->pendingStreaming;
    }
}

// Takes connections until accept4 fails, normally because the queue is empty. This needs a
// non-blocking listener: a blocking one would stall the thread here with the lock held.
void FakeTunnelServer::AcceptAll() {
    for (;;) {
        int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        SetNoDelay(fd);
        auto conn = std::make_unique<Connection>();
        // Must be read before the push_back, so that the index equals the position in
        // connections_.
        conn->index = connections_.size();
        conn->fd = SocketFd(fd);
        // Stored now because the address can't be asked from the socket once it is closed.
        conn->peerIp = zeltest::PeerIp(fd);
        connections_.push_back(std::move(conn));
    }
}

// Does a single recv for each call. Relay handling looks for close messages at the edges of a
// read, so joining several reads into one chunk would change what is recognised.
void FakeTunnelServer::ReadFrom(Connection& conn) {
    char buffer[kReadChunk];
    ssize_t n = ::recv(conn.fd.Get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // End of stream and hard errors are treated alike. Only the socket goes; the session stays,
    // ready for a resume.
    if (n <= 0) {
        conn.fd.Close();
        return;
    }
    std::string chunk(buffer, static_cast<size_t>(n));
    if (conn.initDone) {
        HandleRelayBytes(conn, std::move(chunk));
        return;
    }
    conn.inbuf += chunk;
    HandleInitBytes(conn);
}

// Called again for each piece of an init that arrives split. It returns without effect until the
// header, and then the whole body, is in inbuf.
void FakeTunnelServer::HandleInitBytes(Connection& conn) {
    if (conn.inbuf.size() < kWireHeaderSize) return;
    std::optional<WireHeader> header = ParseHeader(conn.inbuf);
    if (!header || header->type != kWireInit) {
        AddError("connection " + std::to_string(conn.index) + ": first message is not an init");
        conn.fd.Close();
        return;
    }
    size_t total = kWireHeaderSize + header->length;
    if (conn.inbuf.size() < total) {
        // Limits how much is gathered for an init whose declared length never fills up. It closes
        // without adding an error.
        if (conn.inbuf.size() > kMaxInitBytes) conn.fd.Close();
        return;
    }
    std::string raw = conn.inbuf.substr(0, total);
    std::string rest = conn.inbuf.substr(total);
    conn.inbuf.clear();
    std::optional<InitMessage> init = ParseInitBody(raw.substr(kWireHeaderSize));
    if (!init) {
        AddError("connection " + std::to_string(conn.index) + ": malformed init body");
        conn.fd.Close();
        return;
    }
    conn.initDone = true;
    // Recorded before the session is looked up, so a resume that gets refused still appears in
    // Inits().
    inits_.push_back(InitRecord{conn.index, *init, raw});
    StartSession(conn, *init);
    // The client may send data right behind its init in the same segment. Those bytes are already
    // relay data and are handled after the reply was queued.
    if (!rest.empty() && conn.fd.Valid()) HandleRelayBytes(conn, std::move(rest));
}

// Binds the connection to a new or an existing session and then queues the scripted reply. A
// refused resume returns early with a close message, and the scripted reply is not used.
void FakeTunnelServer::StartSession(Connection& conn, const InitMessage& init) {
    const InitReply reply = ReplyFor(conn.index);
    if (init.firstConnect) {
        auto session = std::make_unique<Session>();
        session->index = sessions_.size();
        session->id = reply.sessionId.empty() ? "fake-session-" + std::to_string(session->index) : reply.sessionId;
        session->activeConnection = conn.index;
        conn.session = session->index;
        sessions_.push_back(std::move(session));
        if (relay_ == Relay::Forward) OpenDestination(*sessions_.back(), init);
    } else {
        auto found = std::find_if(sessions_.begin(), sessions_.end(),
                                  [&](const auto& session) { return session->id == init.tail; });
        if (found == sessions_.end()) {
            AddError("connection " + std::to_string(conn.index) + ": resume with unknown identity '" + init.tail + "'");
            conn.control += EncodeClose("unknown session");
            return;
        }
        Session& session = **found;
        // A count equal to the stream size is fine and means nothing is missing. With 300 bytes in
        // outgoing, 300 resumes at the end, 120 resends 180 bytes, and 301 is refused.
        if (init.byteReceived > session.outgoing.size()) {
            AddError("connection " + std::to_string(conn.index) + ": client reports " +
                     std::to_string(init.byteReceived) + " bytes received, server sent " +
                     std::to_string(session.outgoing.size()));
            conn.control += EncodeClose("byte count out of range");
            return;
        }
        session.activeConnection = conn.index;
        conn.session = session.index;
        conn.streamOffset = init.byteReceived;
    }
    QueueReply(conn, init);
}

void FakeTunnelServer::QueueReply(Connection& conn, const InitMessage& init) {
    const InitReply reply = ReplyFor(conn.index);
    Session& session = *sessions_[*conn.session];
    std::string bytes;
    bool streams = false;
    switch (reply.kind) {
    case InitReply::Kind::Ack: {
        uint64_t actual = session.received.size();
        int64_t reported = static_cast<int64_t>(reply.byteReceived.value_or(actual)) + reply.byteReceivedDelta;
        reported = std::max<int64_t>(reported, 0);
        // Forgetting the bytes keeps received in line with the reported count. With 1000 held and
        // a delta of -200, 800 is reported and received is cut to 800, so a resend from 800 joins
        // without a gap or a repeat. A report of 1200 leaves the 1000 bytes alone.
        if (static_cast<uint64_t>(reported) < actual) session.received.resize(static_cast<size_t>(reported));
        InitAckMessage ack;
        ack.firstConnect = init.firstConnect ? 1 : 0;
        ack.byteReceived = static_cast<uint64_t>(reported);
        ack.directChannel = init.directChannel ? 1 : 0;
        ack.sessionId = session.id;
        ack.hasPublicAddr = reply.withPublicAddr;
        ack.publicIp = reply.publicIp;
        ack.publicPort = reply.publicPort;
        bytes = EncodeInitAck(ack);
        streams = true;
        break;
    }
    case InitReply::Kind::Close:
        bytes = EncodeClose(reply.closeReason);
        break;
    case InitReply::Kind::Nothing:
        break;
    }
    // Replaces only the bytes. The kind still decides whether the stream starts, so a raw reply on
    // an Ack is followed by stream data, and one on Nothing is not.
    if (reply.rawReply) bytes = *reply.rawReply;
    bytes += reply.rawAfter;
    if (reply.delayMs > 0) {
        conn.pendingReply = bytes;
        conn.pendingStreaming = streams;
        // Only the bytes and the streaming flag are parked for RunTimers; repeatForever is not
        // carried over on this path.
        conn.replyAt = MonotonicMs() + reply.delayMs;
        return;
    }
    conn.control += bytes;
    conn.streaming = streams;
    conn.repeat = reply.repeatForever;
}

void FakeTunnelServer::HandleRelayBytes(Connection& conn, std::string chunk) {
    if (const Fault* fault = FaultFor(conn.index)) {
        if (fault->afterReceived != kNever) {
            // With a limit of 100, 60 bytes already received and a chunk of 50, the budget is 40:
            // 40 bytes are recorded, 10 are discarded and the connection ends. A limit that is
            // already passed gives 0 instead of wrapping around.
            uint64_t budget = fault->afterReceived > conn.relayReceived ? fault->afterReceived - conn.relayReceived : 0;
            if (chunk.size() >= budget) {
                chunk.resize(static_cast<size_t>(budget));
                RecordRelayData(conn, chunk);
                EndConnection(conn, fault->how);
                return;
            }
        }
    }
    RecordRelayData(conn, chunk);
}

// Control messages are recognised where a client puts them: at the start of
// a read, or as the exact 14-byte client close message at its end.
void FakeTunnelServer::RecordRelayData(Connection& conn, const std::string& chunk) {
    conn.raw += chunk;
    conn.relayReceived += chunk.size();
    std::string data = chunk;
    std::optional<std::string> closeReason;
    if (std::optional<WireHeader> header = ParseHeader(data)) {
        if (header->type == kWireClose) {
            std::string body = data.substr(kWireHeaderSize);
            closeReason = ParseCloseBody(body).value_or("");
            // Removes just the close message, so data behind it in the same read still counts as
            // stream. For the reason "bye" that is the header, 2 length bytes and 3 text bytes. A
            // body that does not parse counts as an empty reason.
            size_t used = kWireHeaderSize + (body.size() >= 2 ? 2 + closeReason->size() : body.size());
            data.erase(0, used);
        } else {
            AddError("connection " + std::to_string(conn.index) + ": unexpected message type " +
                     std::to_string(header->type) + " from client");
            data.erase(0, std::min(data.size(), kWireHeaderSize + header->length));
        }
    }
    const std::string closeMessage = ClientCloseMessage();
    // Skipped when a close was found at the start, so one read adds at most one close record.
    if (!closeReason && data.size() >= closeMessage.size() &&
        data.compare(data.size() - closeMessage.size(), closeMessage.size(), closeMessage) == 0) {
        data.resize(data.size() - closeMessage.size());
        closeReason = "";
    }
    if (conn.session) {
        Session& session = *sessions_[*conn.session];
        session.received += data;
        if (relay_ == Relay::Echo) session.outgoing += data;
        if (relay_ == Relay::Forward) session.toDest += data;
        // Only a request: ServeDestination shuts the sending side down once toDest is empty, so
        // the destination gets all data that came before the close.
        if (closeReason && relay_ == Relay::Forward) session.destShutdownWanted = true;
    }
    if (closeReason) closes_.push_back(CloseRecord{conn.index, *closeReason});
}

// Sends what the connection has pending and ends it when a drop or fault asks for that. PollOnce
// calls it for each open connection in every round, so it must cope with having nothing to send.
// It may close the socket.
void FakeTunnelServer::WriteTo(Connection& conn) {
    if (conn.dropRequested) {
        EndConnection(conn, *conn.dropRequested);
        return;
    }
    const Fault* fault = FaultFor(conn.index);
    const uint64_t sendCap = fault ? fault->afterSent : kNever;
    Session* session = conn.session ? sessions_[*conn.session].get() : nullptr;
    const bool streams = session && conn.streaming && session->activeConnection == conn.index;
    // Control bytes are written ahead of stream bytes, so the close message is queued only when
    // the stream is fully sent; queued earlier, it would land in the middle of the data.
    if (streams && session->destEof && !session->destEofReported && destinationEofReason_ &&
        conn.streamOffset == session->outgoing.size()) {
        session->destEofReported = true;
        conn.control += EncodeClose(*destinationEofReason_);
    }
    size_t streamBytes = 0;
    if (streams && conn.relaySent < sendCap && conn.streamOffset < session->outgoing.size()) {
        // Keeps a send limit exact. With 1000000 bytes waiting and a limit of 300000, the first
        // call offers 262144 bytes and, if all are taken, the next offers the remaining 37856.
        uint64_t budget = std::min<uint64_t>(session->outgoing.size() - conn.streamOffset, sendCap - conn.relaySent);
        streamBytes = static_cast<size_t>(std::min<uint64_t>(budget, kWriteChunk));
    }
    while (!conn.repeat.empty() && conn.control.size() < kWriteChunk) conn.control += conn.repeat;
    if (!conn.control.empty() || streamBytes > 0) {
        iovec parts[2];
        parts[0] = iovec{conn.control.data(), conn.control.size()};
        parts[1] = iovec{streamBytes ? &session->outgoing[static_cast<size_t>(conn.streamOffset)] : nullptr, streamBytes};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        // One call for both parts lets the reply and the first stream bytes travel together.
        // MSG_NOSIGNAL makes a vanished client an error here instead of a SIGPIPE that would kill
        // the test process.
        ssize_t n = ::sendmsg(conn.fd.Get(), &message, MSG_NOSIGNAL);
        if (n < 0) {
            // A full socket buffer is not a failure: everything stays queued and a later round
            // tries again.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) conn.fd.Close();
            return;
        }
        size_t written = static_cast<size_t>(n);
        conn.bytesSent += written;
        // A partial write is charged to control first, as it was sent first. With 20 control bytes
        // and 50 written, control is emptied and the stream advances by 30.
        size_t fromControl = std::min(written, conn.control.size());
        conn.control.erase(0, fromControl);
        size_t fromStream = written - fromControl;
        conn.streamOffset += fromStream;
        conn.relaySent += fromStream;
    }
    // Like a real server: the tunnel ends only after the destination's last byte.
    if (streams && session->destEof && destinationEofDrop_ && conn.control.empty() &&
        conn.streamOffset == session->outgoing.size()) {
        EndConnection(conn, *destinationEofDrop_);
        return;
    }
    if (sendCap != kNever && conn.replyAt < 0 && conn.control.empty() && conn.relaySent >= sendCap)
        EndConnection(conn, fault->how);
}

// Starts the connect without waiting for it. On failure the session lives on without a
// destination, and the error is recorded for the test.
void FakeTunnelServer::OpenDestination(Session& session, const InitMessage& init) {
    std::string ip = forwardIp_.empty() ? init.destIp : forwardIp_;
    uint16_t port = forwardIp_.empty() ? init.destPort : forwardPort_;
    session.dest = StartConnect(ip, port);
    if (!session.dest.Valid()) {
        AddError("session " + std::to_string(session.index) + ": cannot connect to " + ip);
        return;
    }
    session.destConnecting = true;
}

void FakeTunnelServer::ServeDestination(Session& session) {
    if (session.destConnecting) {
        pollfd probe{session.dest.Get(), POLLOUT, 0};
        // The event that led here need not mean that the connect is done, so writability is probed
        // first; until then the socket has no final result to report.
        if (::poll(&probe, 1, 0) <= 0) return;
        if (int error = PendingSocketError(session.dest.Get())) {
            AddError("session " + std::to_string(session.index) + ": destination connect failed, errno " +
                     std::to_string(error));
            session.dest.Close();
            return;
        }
        session.destConnecting = false;
    }
    if (!session.toDest.empty()) {
        ssize_t n = ::send(session.dest.Get(), session.toDest.data(), session.toDest.size(), MSG_NOSIGNAL);
        // A short send leaves the rest at the front of toDest for the next round, which keeps the
        // byte order.
        if (n > 0) session.toDest.erase(0, static_cast<size_t>(n));
    }
    // Only the sending side is shut down, so the destination can still answer after the client has
    // closed.
    if (session.toDest.empty() && session.destShutdownWanted) {
        ::shutdown(session.dest.Get(), SHUT_WR);
        session.destShutdownWanted = false;
    }
    if (session.destEof) return;
    char buffer[kReadChunk];
    ssize_t n = ::recv(session.dest.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        session.outgoing.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        session.destEof = true;
    }
}

// Leaves the descriptor closed on both paths, so callers must not use the socket afterwards. The
// connection's records stay readable.
void FakeTunnelServer::EndConnection(Connection& conn, Drop how) {
    if (how == Drop::Reset) {
        conn.fd.Reset();
        return;
    }
    // Unread data (reading paused) turns a plain close into a reset: the
    // FIN goes out first.
    ::shutdown(conn.fd.Get(), SHUT_WR);
    conn.fd.Close();
}

// Call with mutex_ held. kLatest is resolved at the moment of the call, so a connection accepted
// later is not affected. Null means there is no such connection.
FakeTunnelServer::Connection* FakeTunnelServer::FindConnection(size_t connection) {
    if (connections_.empty()) return nullptr;
    if (connection == kLatest) return connections_.back().get();
    return connection < connections_.size() ? connections_[connection].get() : nullptr;
}

const FakeTunnelServer::Fault* FakeTunnelServer::FaultFor(size_t connection) const {
    // Searches from the back, so the fault added last for a connection wins. The pointer leads
    // into faults_ and holds only while the lock is kept, as AddFault may move the elements.
    for (auto it = faults_.rbegin(); it != faults_.rend(); ++it)
        if (it->connection == connection) return &*it;
    return nullptr;
}

// Returns a copy. StartSession and QueueReply each look the reply up, and get the same one because
// the lock is held across both.
FakeTunnelServer::InitReply FakeTunnelServer::ReplyFor(size_t connection) const {
    auto found = replies_.find(connection);
    return found == replies_.end() ? defaultReply_ : found->second;
}

void FakeTunnelServer::AddError(const std::string& text) { errors_.push_back(text); }

}  // namespace zeltest
