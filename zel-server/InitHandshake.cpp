/*
 * Takes a new connection from its first byte to a session, or refuses it. Admit reserves the
 * places and must succeed before Start, which arms the timeout and begins reading. Reads gather in
 * one buffer until the init message parses; it then opens a new session or joins an existing one,
 * and bytes that came after it travel along. Every way out ends in Finish, and the finished flag
 * turns callbacks that arrive later into no-ops.
 */
#include "InitHandshake.h"

#include <boost/asio/post.hpp>

#include "SocketCloser.h"
#include "log/LogText.h"

namespace zel {
namespace server {
namespace {

using boost::asio::ip::tcp;

// Enough for any init the library builds; larger ones grow the buffer to
// the size their header announces (bounded by --max-init-bytes).
constexpr size_t kFirstReadSize = 2048;

// The peer may already be gone, in which case the endpoint lookup fails and only a placeholder
// text is set. The canonical form makes an IPv4 client count under the same key when it arrives
// through an IPv6 socket. IPv6 gets brackets, as in "[::1]:4000", to keep the port apart.
ClientAddress DescribePeer(const tcp::socket& socket) {
    ClientAddress client;
    boost::system::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) {
        client.text = "(unknown)";
        return client;
    }
    const auto address = CanonicalAddress(peer.address());
    client.ip = address.to_string();
    client.port = peer.port();
    client.text = (address.is_v6() ? "[" + client.ip + "]" : client.ip) + ":" + std::to_string(client.port);
    return client;
}

// What a client is told when a bound refuses it.
const char kBusyReason[] = "server busy";

// The destination an init names; none for anything but an address and a
// port (a text with bytes after a NUL would parse as its first part).
std::optional<tcp::endpoint> ParseDestination(const InitRequest& init) {
    if (init.destPort == 0 || init.destIp.find('\0') != std::string::npos) return std::nullopt;
    boost::system::error_code error;
    const auto address = CanonicalAddress(boost::asio::ip::make_address(init.destIp, error));
    if (error) return std::nullopt;
    return tcp::endpoint(address, init.destPort);
}

}  // namespace

// The timer takes its executor from the socket_ member, since the parameter has been moved from by
// then; socket_ must therefore be declared before timer_. Sharing the executor keeps both kinds of
// callback on it.
InitHandshake::InitHandshake(ServerContext& context, tcp::socket socket)
    : context_(context), socket_(std::move(socket)), timer_(socket_.get_executor()), buffer_(kFirstReadSize) {}

// The peer is described first because its address is the key of the source slot. On false the
// connection has already been refused and finished, so Start must not follow.
bool InitHandshake::Admit() {
    client_ = DescribePeer(socket_);
    return TakeSlots();
}

void InitHandshake::Start() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    context_.log.Write(LogLevel::kDebug, "connection from %s", client_.text.c_str());
    timer_.expires_after(context_.options.initTimeout);
    // Both the wait and the read hold weak pointers, so neither keeps the handshake alive; its
    // owner must do that. A cancelled wait arrives with an error and is ignored, while an expiry
    // already queued before the cancel is caught by the finished flag.
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (self && !error) self->OnTimeout();
    });
    Read();
}

bool InitHandshake::TakeSlots() {
    ConnectionLimits& limits = context_.limits;
    // The source bound comes first, so an address over its own limit does not use up a place in
    // the init bound shared by all. If the init bound then refuses, Finish gives the source slot
    // back.
    sourceSlot_ = limits.TakeSource(client_.ip);
    if (!sourceSlot_) {
        RefuseAtBound(limits.perSourceRefusals, "connections from that address (--max-per-source)",
                      limits.PerSourceLimit());
        return false;
    }
    initSlot_ = limits.TakeInit();
    if (!initSlot_) {
        RefuseAtBound(limits.initRefusals, "connections in their init exchange (--max-init-pending)",
                      limits.InitLimit());
        return false;
    }
    return true;
}

// Closed at once rather than through a closer: a flood must not keep the
// descriptors it is refused for. The reason is a courtesy to a real client.
void InitHandshake::RefuseAtBound(ThrottledLine& line, const char* bound, size_t limit) {
    context_.stats.Refused(Refusal::kBounds);
    uint64_t heldBack = 0;
    if (line.Take(heldBack)) {
        context_.log.Write(LogLevel::kWarn, "refused connection from %s: %zu %s reached (%llu more refused since the last such line)",
                           client_.text.c_str(), limit, bound, static_cast<unsigned long long>(heldBack));
    }
    boost::system::error_code ignored;
    // Non-blocking, so that a full send buffer cannot stall the thread. The single write may send
    // part of the reason or nothing, and its result is ignored.
    socket_.non_blocking(true, ignored);
    socket_.write_some(boost::asio::buffer(BuildCloseMessage(kBusyReason)), ignored);
    Finish();
}

void InitHandshake::Read() {
    socket_.async_read_some(boost::asio::buffer(buffer_.data() + have_, buffer_.size() - have_),
                            [weak = weak_from_this()](const boost::system::error_code& error, size_t size) {
                                if (auto self = weak.lock()) self->OnRead(error, size);
                            });
}

void InitHandshake::OnRead(const boost::system::error_code& error, size_t size) {
    // A timeout closes the socket, which completes the pending read with an error. Without this
    // check the same connection would be logged and counted as refused a second time.
    if (finished_) return;
    if (error) {
        context_.log.Write(LogLevel::kInfo, "connection from %s ended before its init message (%s)",
                           client_.text.c_str(), error.message().c_str());
        context_.stats.Refused(Refusal::kBadInit);
        Finish();
        return;
    }
    have_ += size;
    const InitParseResult parsed = ParseInitMessage(buffer_.data(), have_, context_.options.maxInitBytes);
    switch (parsed.status) {
        case InitParseStatus::kBad:
            context_.log.Write(LogLevel::kWarn, "bad init message from %s: %s; closing", client_.text.c_str(),
                               parsed.error.c_str());
            context_.stats.Refused(Refusal::kBadInit);
            Refuse("bad init message: " + parsed.error);
            return;
        case InitParseStatus::kNeedMore:
            // Resizing may move the memory, which is allowed here because no read is pending. If
            // the header announces 5000 bytes, the buffer grows from 2048 to 5000 and the next
            // read continues after the bytes already received.
            if (parsed.length > buffer_.size()) buffer_.resize(parsed.length);
            Read();
            return;
        case InitParseStatus::kDone:
            Dispatch(parsed);
            return;
    }
}

void InitHandshake::OnTimeout() {
    if (finished_) return;
    context_.log.Write(LogLevel::kWarn, "no init message from %s within %.1f s; closing", client_.text.c_str(),
                       static_cast<double>(context_.options.initTimeout.count()) / 1000);
    context_.stats.Refused(Refusal::kInitTimeout);
    Finish();
}

void InitHandshake::Dispatch(const InitParseResult& parsed) {
    // A read may take in more than the init message: with 300 bytes received and a message of 120,
    // the other 180 are already gone from the socket and must be handed to the session, or the
    // stream would lose them.
    std::vector<uint8_t> early(buffer_.begin() + static_cast<std::ptrdiff_t>(parsed.length),
                               buffer_.begin() + static_cast<std::ptrdiff_t>(have_));
    timer_.cancel();
    const auto initAt = std::chrono::steady_clock::now();
    if (parsed.init.firstConnect) {
        OpenSession(parsed.init, std::move(early), initAt);
    } else {
        ResumeSession(parsed.init, std::move(early), initAt);
    }
}

// The token is checked before anything about the destination, so a client
// without it learns nothing of which destinations are admitted.
void InitHandshake::OpenSession(const InitRequest& init, std::vector<uint8_t> early,
                                std::chrono::steady_clock::time_point initAt) {
    const std::string destinationText = LogText(init.destIp);
    // One policy object is held for the whole decision, so the token and the destination are
    // judged by the same rules even if the current policy is replaced meanwhile.
    const std::shared_ptr<const AccessPolicy> policy = context_.policy.Current();
    if (policy->RequiresToken() && !(init.tail && policy->TokenMatches(*init.tail))) {
        // What was offered stays out of the log: it may be a mistyped secret.
        context_.log.Write(LogLevel::kWarn, "refused %s: %s token for destination '%s' port %u",
                           client_.text.c_str(), init.tail ? "wrong" : "missing", destinationText.c_str(),
                           unsigned{init.destPort});
        context_.stats.Refused(Refusal::kToken);
        Refuse("invalid token");
        return;
    }
    const std::optional<tcp::endpoint> destination = ParseDestination(init);
    if (!destination) {
        context_.log.Write(LogLevel::kWarn, "refused %s: bad destination '%s' port %u", client_.text.c_str(),
                           destinationText.c_str(), unsigned{init.destPort});
        context_.stats.Refused(Refusal::kBadInit);
        Refuse("bad destination address");
        return;
    }
    if (!policy->Admits(destination->address(), destination->port())) {
        context_.log.Write(LogLevel::kWarn, "refused %s: destination %s port %u not allowed", client_.text.c_str(),
                           destination->address().to_string().c_str(), unsigned{init.destPort});
        context_.stats.Refused(Refusal::kAllowList);
        Refuse("destination not allowed");
        return;
    }
    // Taken last, so a request refused for its token or destination never occupies a session
    // place.
    ConnectionLimits::Slot sessionSlot = context_.limits.TakeSession();
    if (!sessionSlot) {
        uint64_t heldBack = 0;
        if (context_.limits.sessionRefusals.Take(heldBack)) {
            context_.log.Write(LogLevel::kWarn,
                               "refused %s: %zu sessions open (--max-sessions) reached (%llu more refused since the "
                               "last such line)",
                               client_.text.c_str(), context_.limits.SessionLimit(),
                               static_cast<unsigned long long>(heldBack));
        }
        context_.stats.Refused(Refusal::kBounds);
        Refuse(kBusyReason);
        return;
    }
    // The socket, the session slot and the source slot pass to the session, so the address stays
    // counted while the connection lives on there. The init slot stays behind for Finish to
    // release, and the close in Finish then meets a moved-from socket.
    auto session = std::make_shared<TunnelSession>(context_, std::move(socket_), init, *destination, client_,
                                                   std::move(sessionSlot), std::move(sourceSlot_));
    context_.live.Add(session);
    session->Start(std::move(early), initAt);
    Finish();
}

// A resume belongs to the client that opened the session: it names the
// session's destination and, where the server wants one, its token. Any
// other is answered as an unknown session, and the live connection stays.
// A resume is a new connection: the allow rules in force now (after a
// reload, say) must still admit the session's destination.
void InitHandshake::ResumeSession(const InitRequest& init, std::vector<uint8_t> early,
                                  std::chrono::steady_clock::time_point initAt) {
    // The tail of a resume names the session, whereas on a first connect it carries the token;
    // here the token comes in resumeExtra. A missing or empty tail is not looked up.
    const std::shared_ptr<TunnelSession> session =
        init.tail && !init.tail->empty() ? context_.sessions.Find(*init.tail) : nullptr;
    const std::shared_ptr<const AccessPolicy> policy = context_.policy.Current();
    const std::optional<tcp::endpoint> destination = ParseDestination(init);
    // Only the log tells these cases apart. The client gets the same answer for each of them, so
    // it cannot learn from the reply that a session exists.
    const char* mismatch = nullptr;
    if (!session) {
        mismatch = "an unknown session";
    } else if (!destination || !session->IsFor(*destination)) {
        mismatch = "a session of another destination";
    } else if (policy->RequiresToken() && !(init.resumeExtra && policy->TokenMatches(*init.resumeExtra))) {
        mismatch = init.resumeExtra ? "a session with a wrong token" : "a session without its token";
    }
    const std::string id = init.tail ? ShortSessionId(*init.tail) : std::string("(none)");
    if (mismatch) {
        context_.log.Write(LogLevel::kInfo, "refused %s: resume of %s (%s)", client_.text.c_str(), mismatch,
                           id.c_str());
        context_.stats.Refused(Refusal::kResume);
        Refuse("unknown session");
        return;
    }
    if (!policy->Admits(destination->address(), destination->port())) {
        context_.log.Write(LogLevel::kWarn, "refused %s: resume of %s: destination %s port %u no longer allowed",
                           client_.text.c_str(), id.c_str(), destination->address().to_string().c_str(),
                           unsigned{destination->port()});
        context_.stats.Refused(Refusal::kAllowList);
        Refuse("destination not allowed");
        return;
    }
    // The connection joins the session's executor, where the session runs.
    boost::system::error_code error;
    // The protocol must be read before the release, after which the socket has no descriptor to
    // ask. A failure skips the move and leads to the error exit below.
    const tcp protocol = socket_.local_endpoint(error).protocol();
    tcp::socket moved(session->Executor());
    if (!error) moved.assign(protocol, socket_.release(error), error);
    if (error) {
        context_.log.Write(LogLevel::kWarn, "resume from %s failed: %s", client_.text.c_str(), error.message().c_str());
        Finish();
        return;
    }
    // Runs later on the session's executor, so everything it needs is moved or copied into the
    // handler; the references passed to this method end before that. The weak pointer lets the
    // session end in between, and the client then gets the same answer as for an unknown one.
    boost::asio::post(session->Executor(),
                      [weak = std::weak_ptr<TunnelSession>(session), &context = context_, socket = std::move(moved),
                       init, early = std::move(early), client = client_, slot = std::move(sourceSlot_),
                       initAt]() mutable {
                          if (auto target = weak.lock()) {
                              target->Resume(std::move(socket), init, std::move(early), std::move(client),
                                             std::move(slot), initAt);
                          } else {
                              SocketCloser::Close(context, std::move(socket), BuildCloseMessage("unknown session"),
                                                  std::move(slot));
                          }
                      });
    Finish();
}

void InitHandshake::Refuse(const std::string& reason) {
    // The source slot goes along with the socket, so a refused connection is not uncounted before
    // the closer has taken it over. The reason is sent from there and not here.
    SocketCloser::Close(context_, std::move(socket_), BuildCloseMessage(reason), std::move(sourceSlot_));
    Finish();
}

void InitHandshake::Finish() {
    // Several paths may reach this point, such as a timeout followed by a late read; the cleanup
    // must run once.
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    initSlot_.reset();
    sourceSlot_.reset();
    boost::system::error_code ignored;
    socket_.close(ignored);
    // Comes last because the removal may drop a reference to this object, and no member is used
    // after it.
    context_.live.Remove(this);
}

}  // namespace server
}  // namespace zel
