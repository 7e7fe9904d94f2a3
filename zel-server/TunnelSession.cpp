#include "TunnelSession.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <exception>

#include "SocketCloser.h"
#include "log/LogText.h"

namespace zel {
namespace server {
namespace {

using boost::asio::ip::tcp;

unsigned long long U(uint64_t value) { return static_cast<unsigned long long>(value); }

std::string EndpointText(const tcp::endpoint& endpoint) {
    const auto address = CanonicalAddress(endpoint.address());
    const std::string ip = address.to_string();
    return (address.is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(endpoint.port());
}

// Receive buffer of a resumable session's tunnel connection, fixed (no
// autotuning): a drop destroys what waits there unread, and a client keeps
// 300 KB of history for everything in flight, of which it leaves 128 KB to
// this queue. The kernel doubles the value given.
constexpr int kTunnelReceiveBuffer = 64 * 1024;

void PrepareSocket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
}

}  // namespace

TunnelSession::TunnelSession(ServerContext& context, tcp::socket tunnel, const InitRequest& init,
                             const tcp::endpoint& destination, ClientAddress client,
                             ConnectionLimits::Slot sessionSlot, ConnectionLimits::Slot tunnelSlot)
    : context_(context),
      executor_(tunnel.get_executor()),
      tunnel_(std::make_unique<tcp::socket>(std::move(tunnel))),
      destination_(executor_),
      destinationEndpoint_(destination),
      connectTimer_(executor_),
      endTimer_(executor_),
      init_(init),
      client_(std::move(client)),
      sessionSlot_(std::move(sessionSlot)),
      tunnelSlot_(std::move(tunnelSlot)),
      tag_("client " + client_.text),
      destinationText_(EndpointText(destination)),
      direct_(init.directChannel) {}

void TunnelSession::Start(std::vector<uint8_t> early, std::chrono::steady_clock::time_point initAt) {
    std::weak_ptr<void> life = shared_from_this();
    RelayPipe::Owner& owner = *this;
    up_.emplace(owner, life, 0);
    down_.emplace(owner, life, direct_ ? 0 : context_.options.historyBytes);
    up_->CountIn(context_.stats);
    down_->CountIn(context_.stats);
    early_ = std::move(early);
    initAt_ = initAt;
    std::weak_ptr<TunnelSession> weak = shared_from_this();
    connectTimer_.expires_after(context_.options.connectTimeout);
    connectTimer_.async_wait([weak](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (!self || error || self->destinationOpen_ || self->ended_) return;
        self->connectTimedOut_ = true;
        boost::system::error_code ignored;
        self->destination_.close(ignored);
    });
    destination_.async_connect(destinationEndpoint_, [weak](const boost::system::error_code& error) {
        if (auto self = weak.lock()) self->OnDestinationConnected(error);
    });
}

void TunnelSession::OnDestinationConnected(const boost::system::error_code& error) {
    connectTimer_.cancel();
    if (ended_) return;
    if (error || connectTimedOut_) {
        const std::string why = connectTimedOut_ ? "timed out" : error.message();
        context_.log.Write(LogLevel::kWarn, "%s: destination %s unreachable (%s); refusing", Tag(),
                           destinationText_.c_str(), why.c_str());
        context_.stats.Refused(Refusal::kUnreachable);
        SocketCloser::Close(context_, std::move(*tunnel_), BuildCloseMessage("destination unreachable: " + why),
                            std::move(tunnelSlot_));
        tunnel_.reset();
        ended_ = true;
        context_.live.Remove(this);
        return;
    }
    try {
        id_ = NewSessionId(context_.options.instance);
    } catch (const std::exception& failure) {
        context_.log.Write(LogLevel::kError, "%s: %s; refusing", Tag(), failure.what());
        SocketCloser::Close(context_, std::move(*tunnel_), BuildCloseMessage("server error"), std::move(tunnelSlot_));
        tunnel_.reset();
        ended_ = true;
        context_.live.Remove(this);
        return;
    }
    tag_ = "session " + ShortSessionId(id_);
    destinationOpen_ = true;
    PrepareSocket(destination_);
    PrepareTunnel();
    context_.stats.sessionsActive.fetch_add(1, std::memory_order_relaxed);
    Bump(context_.stats.sessionsTotal);
    if (!direct_) {
        context_.sessions.Add(id_, weak_from_this());
        registered_ = true;
    }
    context_.log.Write(LogLevel::kInfo, "%s opened: client %s -> %s (%s)", Tag(), client_.text.c_str(),
                       destinationText_.c_str(), direct_ ? "direct" : "resumable");
    if (!WriteControl(InitAck(init_))) {
        TunnelLost("could not send the init-ack");
        return;
    }
    context_.stats.initAck.Observe(std::chrono::steady_clock::now() - initAt_);
    BeginRelay(true);
}

// The destination side is joined once; a resume only swaps the tunnel side,
// so reads and writes in flight on the destination keep their place.
void TunnelSession::BeginRelay(bool firstConnection) {
    if (firstConnection) {
        up_->SetSink(&destination_);
        down_->SetSource(&destination_);
    }
    up_->SetSource(tunnel_.get());
    down_->SetSink(tunnel_.get());
    const std::vector<uint8_t> early = std::move(early_);
    early_.clear();
    up_->Inject(early.data(), early.size());
    if (!tunnel_) return;  // the early bytes held a close message
    up_->Kick();
    down_->Kick();
    Advance();
}

// A drop destroys what our kernel holds unacknowledged as well as what the
// client's kernel holds unread, so the history keeps the configured bytes
// (the client's side) on top of whatever our kernel holds at the time. The
// send buffer bounds the latter, so the two stay within what a session may
// hold (the kernel doubles the value given).
void TunnelSession::PrepareTunnel() {
    PrepareSocket(*tunnel_);
    if (direct_) return;
    const ServerOptions& options = context_.options;
    const int sendBuffer = static_cast<int>((options.maxSessionBytes - options.historyBytes) / 2);
    boost::system::error_code ignored;
    tunnel_->set_option(boost::asio::socket_base::receive_buffer_size(kTunnelReceiveBuffer), ignored);
    tunnel_->set_option(boost::asio::socket_base::send_buffer_size(sendBuffer), ignored);
    down_->KeepUnacknowledged(context_.options.historyBytes);
}

std::vector<uint8_t> TunnelSession::InitAck(const InitRequest& init) const {
    return BuildInitAckMessage(init, up_->Received(), id_, client_.ip, client_.port);
}

// Control messages go out on a fresh connection, whose send buffer takes
// them whole; anything else means the connection is already gone.
bool TunnelSession::WriteControl(const std::vector<uint8_t>& message) {
    boost::system::error_code error;
    const size_t written = tunnel_->write_some(boost::asio::buffer(message), error);
    return !error && written == message.size();
}

void TunnelSession::Resume(tcp::socket tunnel, const InitRequest& init, std::vector<uint8_t> early,
                           ClientAddress client, ConnectionLimits::Slot tunnelSlot,
                           std::chrono::steady_clock::time_point initAt) {
    if (ended_) {
        RefuseResume(std::move(tunnel), "unknown session", std::move(tunnelSlot));
        return;
    }
    if (tunnel_) {
        context_.log.Write(LogLevel::kInfo, "%s: client %s resumes while the old connection is open; dropping it",
                           Tag(), client.text.c_str());
        DropTunnel();
    }
    if (detached_) {
        detached_ = false;
        context_.stats.sessionsDetached.fetch_sub(1, std::memory_order_relaxed);
    }
    const uint64_t position = init.byteReceived;
    // What goes to the client a second time: written before, not received.
    const uint64_t resent = down_->Written() > position ? down_->Written() - position : 0;
    if (!down_->RewindTo(position)) {
        context_.log.Write(LogLevel::kWarn, "%s: client %s resumes at byte %llu, sent %llu, kept from %llu: data lost",
                           Tag(), client.text.c_str(), U(position), U(down_->Written()),
                           U(down_->HistoryStart()));
        RefuseResume(std::move(tunnel), "data lost", std::move(tunnelSlot));
        End(SessionEnd::kDataLost, "data lost");
        return;
    }
    if (destinationEnded_ && position == down_->Received()) {
        context_.log.Write(LogLevel::kInfo, "%s: client %s resumes with every byte of the ended destination", Tag(),
                           client.text.c_str());
        RefuseResume(std::move(tunnel), "destination closed", std::move(tunnelSlot));
        End(SessionEnd::kFinished, "destination closed");
        return;
    }
    endTimer_.cancel();
    client_ = std::move(client);
    tunnelSlot_ = std::move(tunnelSlot);
    tunnel_ = std::make_unique<tcp::socket>(std::move(tunnel));
    PrepareTunnel();
    finSent_ = false;
    context_.log.Write(LogLevel::kInfo,
                       "%s resumed by %s: it holds %llu bytes, resending %llu; we hold %llu bytes from it", Tag(),
                       client_.text.c_str(), U(position), U(down_->Received() - position), U(up_->Received()));
    Bump(context_.stats.resumes);
    Bump(context_.stats.resentBytes, resent);
    if (!WriteControl(InitAck(init))) {
        TunnelLost("could not send the init-ack");
        return;
    }
    context_.stats.initAck.Observe(std::chrono::steady_clock::now() - initAt);
    early_ = std::move(early);
    BeginRelay(false);
}

void TunnelSession::RefuseResume(tcp::socket tunnel, const char* reason, ConnectionLimits::Slot tunnelSlot) {
    context_.stats.Refused(Refusal::kResume);
    SocketCloser::Close(context_, std::move(tunnel), BuildCloseMessage(reason), std::move(tunnelSlot));
}

bool TunnelSession::OnChunk(RelayPipe& pipe, const uint8_t* data, size_t size) {
    if (&pipe != &*up_ || !StartsWithCloseMessage(data, size)) return true;
    const std::string reason = LogText(CloseMessageReason(data, size));
    context_.log.Write(LogLevel::kInfo, "%s: close message from the client%s%s", Tag(),
                       reason.empty() ? "" : ", reason: ", reason.c_str());
    clientClosing_ = true;
    DropTunnel();
    Advance();
    return false;
}

void TunnelSession::OnRelayed(RelayPipe& pipe, size_t size) {
    Bump(&pipe == &*up_ ? context_.stats.bytesFromClients : context_.stats.bytesToClients, size);
    relayed_ += size;
    const uint64_t dropAfter = context_.options.faultDropAfter;
    if (dropAfter == 0 || faultDone_ || relayed_ < dropAfter) return;
    faultDone_ = true;
    // Not from inside the pipe's own handler: the drop replaces its sockets.
    boost::asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->InjectFault();
    });
}

void TunnelSession::OnSourceEnd(RelayPipe& pipe, const boost::system::error_code& error) {
    if (&pipe == &*up_) {
        TunnelLost(error == boost::asio::error::eof ? "closed by the client" : error.message());
        return;
    }
    destinationEnded_ = true;
    const bool clean = error == boost::asio::error::eof;
    if (clean) {
        context_.log.Write(LogLevel::kInfo, "%s: destination closed", Tag());
    } else {
        context_.log.Write(LogLevel::kInfo, "%s: destination failed: %s", Tag(), error.message().c_str());
        CloseDestination();
    }
    Advance();
}

void TunnelSession::OnSinkError(RelayPipe& pipe, const boost::system::error_code& error) {
    if (&pipe == &*down_) {
        TunnelLost(error.message());
        return;
    }
    context_.log.Write(LogLevel::kInfo, "%s: writing to destination %s failed: %s", Tag(), destinationText_.c_str(),
                       error.message().c_str());
    destinationEnded_ = true;
    CloseDestination();
    Advance();
}

void TunnelSession::OnDrained(RelayPipe&) { Advance(); }

void TunnelSession::Advance() {
    if (ended_) return;
    if (clientClosing_ || (direct_ && !tunnel_)) {
        // The client is gone for good: end once its bytes reached the destination.
        if (!destinationOpen_ || up_->Unsent() == 0) {
            End(SessionEnd::kClosed, clientClosing_ ? "closed by the client" : "tunnel closed");
        }
        return;
    }
    if (tunnel_ && destinationEnded_ && !finSent_ && down_->Unsent() == 0) FinishTunnel();
}

// FIN, not a close message: one right behind the data could arrive in the
// same read as the data and be taken for data.
void TunnelSession::FinishTunnel() {
    boost::system::error_code ignored;
    tunnel_->shutdown(tcp::socket::shutdown_send, ignored);
    finSent_ = true;
    context_.log.Write(LogLevel::kDebug, "%s: all %llu bytes of the destination sent; tunnel finished", Tag(),
                       U(down_->Received()));
    ArmEndTimer();
}

void TunnelSession::TunnelLost(const std::string& why) {
    DropTunnel();
    if (ended_) return;
    if (direct_ || clientClosing_) {
        context_.log.Write(LogLevel::kDebug, "%s: tunnel connection ended (%s)", Tag(), why.c_str());
        Advance();
        return;
    }
    detached_ = true;
    context_.stats.sessionsDetached.fetch_add(1, std::memory_order_relaxed);
    context_.log.Write(LogLevel::kInfo, "%s: tunnel connection lost (%s); waiting %.1f s for a resume", Tag(),
                       why.c_str(), static_cast<double>(context_.options.resumeWindow.count()) / 1000);
    ArmEndTimer();
}

void TunnelSession::DropTunnel() {
    if (!tunnel_) return;
    up_->SetSource(nullptr);
    down_->SetSink(nullptr);
    boost::system::error_code ignored;
    tunnel_->close(ignored);
    tunnel_.reset();
    tunnelSlot_.reset();
}

void TunnelSession::CloseDestination() {
    if (!destinationOpen_) return;
    destinationOpen_ = false;
    up_->SetSink(nullptr);
    up_->DropWithoutSink();
    down_->SetSource(nullptr);
    // Nothing of ours may stay pending on the socket the closer takes over.
    boost::system::error_code ignored;
    destination_.cancel(ignored);
    SocketCloser::Close(context_, std::move(destination_));
    up_->Kick();
}

void TunnelSession::ArmEndTimer() {
    endTimer_.expires_after(context_.options.resumeWindow);
    endTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (self && !error) self->OnEndTimer();
    });
}

void TunnelSession::OnEndTimer() {
    if (ended_) return;
    if (tunnel_) {
        End(SessionEnd::kFinished, "finished; the client did not close");
    } else {
        End(SessionEnd::kResumeWindow, "no resume within the resume window");
    }
}

void TunnelSession::InjectFault() {
    if (ended_ || !tunnel_) return;
    context_.log.Write(LogLevel::kWarn, "%s: fault injection: dropping the tunnel connection after %llu bytes", Tag(),
                       U(relayed_));
    // Cut off mid-stream with FIN, not a reset: a reset also destroys what the
    // client's kernel has received but not yet handed on, which can exceed
    // any history the client keeps; a FIN drop still ends the connection at
    // an arbitrary byte and forces the reconnect, resume and resend.
    TunnelLost("fault injection");
}

void TunnelSession::End(SessionEnd kind, const std::string& reason) {
    if (ended_) return;
    ended_ = true;
    context_.stats.Ended(kind);
    context_.log.Write(LogLevel::kInfo, "%s closed: %s (from client %llu bytes, to client %llu bytes)", Tag(),
                       reason.c_str(), U(up_->Received()), U(down_->Written()));
    context_.stats.sessionsActive.fetch_sub(1, std::memory_order_relaxed);
    if (detached_) context_.stats.sessionsDetached.fetch_sub(1, std::memory_order_relaxed);
    if (registered_) context_.sessions.Remove(id_);
    connectTimer_.cancel();
    endTimer_.cancel();
    DropTunnel();
    CloseDestination();
    sessionSlot_.reset();
    context_.live.Remove(this);
}

}  // namespace server
}  // namespace zel
