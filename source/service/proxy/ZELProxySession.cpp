#include "service/proxy/ZELProxySession.h"

#include <algorithm>
#include <exception>

#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "frame/Config.h"
#include "frame/ProcessState.h"
#include "log/Assert.h"
#include "log/HostLog.h"
#include "log/Log.h"
#include "log/LogText.h"
#include "log/LogUtil.h"
#include "log/QMLog.h"
#include "platform/TimeSeam.h"
#include "service/proxy/ClientDrain.h"
#include "service/proxy/HttpProxyReply.h"
#include "service/proxy/ProxyChunkReader.h"
#include "transport/DeadPeerDetection.h"
#include "transport/TcpClientSock.h"
#include "transport/TcpServantSock.h"
#include "transport/TransConn.h"
#include "transport/TransSock.h"

namespace zel {
namespace {

constexpr uint32_t kConnectRetryMs = 15000;
constexpr uint32_t kImmediateReconnectAgeMs = 30000;
constexpr uint32_t kReconnectStepSeconds = 5;
constexpr uint32_t kReconnectMaxSteps = 5;
constexpr uint32_t kReconnectCeilingSeconds = 30;
constexpr uint32_t kRapidReconnectMs = 5000;
constexpr uint32_t kResetGuardMs = 5000;
constexpr uint32_t kClosePauseMs = 30;
constexpr int kSocketBufferBytes = 131072;
// A cut loses what the server has not read: what our kernel holds
// unacknowledged and the server's receive queue, which a resuming server
// keeps within this. Both together must fit in what the sent history
// surely holds (it drops whole blocks, so up to one block less than its
// limit), or the resume ends as data lost.
constexpr size_t kServerReceiveAllowance = 131072;
constexpr size_t kUnackedLimit =
    SentHistory::kHistoryLimit - QMPacketBuffer::kPayloadRoom - kServerReceiveAllowance;
// Towards a resumable server the send buffer holds what the size means
// (Linux would keep twice as much). The other buffers keep what Linux makes
// of the size: our receive queue is in the server's history, and the local
// side is never resent.
constexpr int kServerSendCapacity = kSocketBufferBytes;
// The kernel reports room again below two thirds of its send buffer: a cap
// above that is always woken by acknowledgements.
static_assert(kUnackedLimit * 3 > static_cast<size_t>(kServerSendCapacity) * 2, "unacked cap below the wake-up mark");
// An unfinished proxy reply longer than this ends the session.
constexpr size_t kProxyReplyLimit = 1024;

constexpr int kConnectFailed = -10000;
constexpr int kPeerClosed = -9996;

// The checker's failure line for a write towards the client.
// The end of "ice data to client error..." that names the write stage.
const char* IceToClientSuffix(WriteStage stage) {
    switch (stage) {
        case WriteStage::kImmediateWhole:
            return "!";
        case WriteStage::kImmediatePart:
            return " 1";
        case WriteStage::kQueuedPart:
            return " 2";
        case WriteStage::kQueuedWhole:
            break;
    }
    return " 3";
}

std::string ConnRemoteIP(const boost::shared_ptr<TransConn>& conn) { return conn ? conn->RemoteIP() : std::string(); }
unsigned short ConnRemotePort(const boost::shared_ptr<TransConn>& conn) { return conn ? conn->RemotePort() : 0; }

ZELProxyChannelType OwnerType(const boost::shared_ptr<SessionOwner>& owner) {
    return owner ? owner->ChannelType() : static_cast<ZELProxyChannelType>(0);
}

NetAddr OwnerDest(const boost::shared_ptr<SessionOwner>& owner) { return owner ? owner->DestAddr() : NetAddr(); }

}  // namespace

// Construction and establishment ------------------------------------------

ZELProxySession::ZELProxySession(boost::asio::io_service& io, const boost::shared_ptr<SessionOwner>& owner,
                                 const NetAddr& serverAddr, const boost::shared_ptr<TransConn>& clientConn,
                                 const std::string& serverHost)
    : io(io),
      owner(owner),
      channelType(OwnerType(owner)),
      destAddr(OwnerDest(owner)),
      serverIP(serverHost.empty() ? NetAddrIP(serverAddr) : serverHost),
      serverPort(NetAddrPort(serverAddr)),
      clientConn(clientConn),
      clientSock(clientConn ? boost::dynamic_pointer_cast<TcpServantSock>(clientConn->GetSock()) : nullptr),
      clientIP(ConnRemoteIP(clientConn)),
      clientPort(ConnRemotePort(clientConn)),
      lastActiveTime(NowMilliseconds()),
      lastServerRecvTime(lastActiveTime),
      proxyCfg(Config::Instance().Proxy()),
      proxyScrub(proxyCfg.userName, proxyCfg.password),
      retryTimer(io),
      closePauseTimer(io),
      resolver(io),
      establishDeadline(io),
      sliceLine(kHostWarn, kLogWarn),
      toServer(io, *this, RelayDir::kToServer, "sendToServerBuffer"),
      toClient(io, *this, RelayDir::kToClient, "sendToClientBuffer") {}

ZELProxySession::~ZELProxySession() = default;

bool ZELProxySession::UsesHttpProxy() const {
    return proxyCfg.type == ZELNetworkProxyHttp && !proxyCfg.servIP.empty();
}

bool ZELProxySession::UsesSocksProxy() const {
    return (proxyCfg.type == ZELNetworkProxySock5 || proxyCfg.type == ZELNetworkProxySock4) && !proxyCfg.servIP.empty();
}

const char* ZELProxySession::SocksLabel() const { return proxyCfg.type == ZELNetworkProxySock5 ? "socks5" : "socks4"; }

bool ZELProxySession::Resumable() const {
    return channelType == ZELProxyChannelIce || channelType == ZELProxyChannelResumable;
}

// Runs one step of opening the server side, logging what it throws.
template <typename Step>
bool ZELProxySession::Guarded(Step step) {
    constexpr const char* where = "ZELProxySession::ConnectToServer";
    try {
        step();
        return true;
    } catch (const boost::system::system_error& error) {
        HostLog(kHostError, kLogModule, "[%s]session(%s:%u) boost exception captured(%d): %s", where,
                clientIP.c_str(), clientPort, error.code().value(), error.what());
        QMLog::Instance().Log(kLogErr, "session(%s:%u) boost exception captured(%d): %s", clientIP.c_str(),
                              clientPort, error.code().value(), error.what());
    } catch (const std::exception& error) {
        HostLog(kHostError, kLogModule, "[%s]session(%s:%u) stl exception captured: %s", where, clientIP.c_str(),
                clientPort, error.what());
        QMLog::Instance().Log(kLogErr, "session(%s:%u) stl exception captured: %s", clientIP.c_str(), clientPort,
                              error.what());
    } catch (...) {
        ZEL_ASSERT_AT(false, "ProxyClient", 385);
    }
    return false;
}

bool ZELProxySession::ConnectToServer() {
    return Guarded([this] {
        connectStartTime = NowMilliseconds();
        ++connectAttempt;
        resolver.cancel();
        boost::weak_ptr<ZELProxySession> weak = shared_from_this();
        establishDeadline.Start([weak] {
            if (auto self = weak.lock()) self->OnEstablishMissed();
        });
        if (UsesSocksProxy()) {
            ZEL_INFO("tcp connect %s proxy %s:%u", SocksLabel(), proxyCfg.servIP.c_str(), proxyCfg.servPort);
            ConnectTo(proxyCfg.servIP, proxyCfg.servPort, "socks proxy");
            return;
        }
        if (!UsesHttpProxy()) {
            ConnectTo(serverIP, serverPort, "tunnel server");
            return;
        }
        ZEL_INFO("tcp connect http proxy %s:%u", proxyCfg.servIP.c_str(), proxyCfg.servPort);
        ConnectTo(proxyCfg.servIP, proxyCfg.servPort, "http proxy");
    });
}

// Users name their proxies and tunnel servers by host name; the transport
// connects to address texts only (a name would become 0.0.0.0, this very
// host), so a name is resolved first, off the worker thread's back.
void ZELProxySession::ConnectTo(const std::string& host, unsigned short port, const char* what) {
    if (IsAddressText(host)) {
        StartConnect(host, port);
        return;
    }
    boost::weak_ptr<ZELProxySession> weak = shared_from_this();
    const uint64_t attempt = connectAttempt;
    resolver.async_resolve(host, std::to_string(port),
                           [weak, attempt, what, port, host](const boost::system::error_code& error,
                                                             boost::asio::ip::tcp::resolver::results_type results) {
                               if (auto self = weak.lock()) self->OnResolved(attempt, what, port, host, error, results);
                           });
}

void ZELProxySession::OnResolved(uint64_t attempt, const char* what, unsigned short port, const std::string& host,
                                 const boost::system::error_code& error,
                                 boost::asio::ip::tcp::resolver::results_type results) {
    if (error == boost::asio::error::operation_aborted || attempt != connectAttempt || retryStopped) return;
    if (error || results.empty()) {
        ZEL_WARN("session(%s:%u) %s host %s not resolved: %s", clientIP.c_str(), clientPort, what, host.c_str(),
                 error ? error.message().c_str() : "no address");
        ConnectNotStarted();
        return;
    }
    // An IPv4 address first: hosts named "localhost" mostly listen there.
    auto chosen = std::find_if(results.begin(), results.end(),
                               [](const auto& entry) { return entry.endpoint().address().is_v4(); });
    if (chosen == results.end()) chosen = results.begin();
    const std::string address = chosen->endpoint().address().to_string();
    if (!Guarded([this, &address, port] { StartConnect(address, port); })) RemoveFromChannel();
}

void ZELProxySession::StartConnect(const std::string& host, unsigned short port) {
    boost::shared_ptr<TcpClientSock> sock(new TcpClientSock(io));
    boost::weak_ptr<ZELProxySession> weak = shared_from_this();
    sock->ConnectConnectSlot([weak](boost::shared_ptr<TransConn> conn) {
        if (auto self = weak.lock()) self->OnServerConnected(conn);
    });
    sock->ConnectErrorSlot([weak](boost::shared_ptr<TransSock> from, const QMException& error) {
        if (auto self = weak.lock()) self->OnServerError(from, error);
    });
    std::string bindIP;
    WithClientCallback([&bindIP](ZELCQMClientCallback& callback) { bindIP = callback.GetLocalBindIP(); });
    const int started = bindIP.empty() ? sock->Connect(host, port, static_cast<unsigned short>(0))
                                       : sock->Connect(host, port, bindIP);
    if (!started) {
        ConnectNotStarted();
        return;
    }
    DetectDeadPeer(*sock);
    serverSock = sock;
    serverDown = false;
}

// Set while the connect is under way, so that a silent peer also bounds it.
void ZELProxySession::DetectDeadPeer(TcpClientSock& sock) {
    boost::system::error_code error;
    DeadPeerDetection(Config::Instance().DeadPeerBound()).Apply(sock, error);
    if (error) {
        ZEL_WARN("session(%s:%u) dead-peer detection not set: %s", clientIP.c_str(), clientPort,
                 error.message().c_str());
    }
}

void ZELProxySession::ConnectNotStarted() {
    // The retry wait has its own bound (the channel's idle rule).
    establishDeadline.Stop();
    ZEL_INFO("session(%s:%u) connect server error, retry 15 seconds later.", clientIP.c_str(), clientPort);
    ArmRetry(kConnectRetryMs);
}

void ZELProxySession::ArmRetry(uint32_t ms) {
    boost::weak_ptr<ZELProxySession> weak = shared_from_this();
    retryTimer.expires_from_now(TimeSeam::Duration(ms));
    retryTimer.async_wait([weak](const boost::system::error_code& error) {
        if (auto self = weak.lock()) self->OnRetryTimer(error);
    });
}

void ZELProxySession::OnServerConnected(const boost::shared_ptr<TransConn>& conn) {
    if (!conn || conn->GetSock() != serverSock) return;
    ZEL_INFO("session(%s:%u) establish connection %s:%u-%s:%u succ", clientIP.c_str(), clientPort,
             conn->LocalIP().c_str(), conn->LocalPort(), conn->RemoteIP().c_str(), conn->RemotePort());
    boost::weak_ptr<ZELProxySession> weak = shared_from_this();
    serverSock->SetOptions(kSocketBufferBytes);
    if (Resumable()) {
        serverSock->SetSendCapacity(kServerSendCapacity);
        serverSock->LimitUnacked(kUnackedLimit);
    }
    serverSock->ConnectReadSlot([weak](const ReceivedChunks& chunks, const boost::shared_ptr<TransConn>&) {
        if (auto self = weak.lock()) self->OnServerRead(chunks);
    });
    serverSock->Start(1);
    PairFlow();

    ++connectedCount;
    // Through SOCKS the way to the server is open only once the proxy says so.
    if (!UsesSocksProxy()) connectFailCount = 0;
    lastActiveTime = lastServerRecvTime = establishedTime = NowMilliseconds();
    if (UsesSocksProxy()) {
        StartSocksHandshake();
    } else if (UsesHttpProxy()) {
        SendConnectRequest();
    } else {
        SendInitMsg();
    }
}

void ZELProxySession::SendConnectRequest() {
    // A scheme's answer waits for this connection; without one (a reconnect
    // in the middle of its handshake) the exchange starts over.
    const std::string answer = proxyAuth ? proxyAuth->TakeRequestForNewConnection() : std::string();
    if (proxyAuth && answer.empty()) proxyAuth.reset();
    if (proxyAuth) {
        SendProxyRequest(answer);
        return;
    }
    const std::string request =
        proxyAuthTried ? ConnectRequestText(serverIP, serverPort, proxyCfg.userName, proxyCfg.password)
                       : ConnectRequestText(serverIP, serverPort);
    // Only very long credentials get here; sending an empty or cut request
    // would only leave the session waiting for nothing.
    if (request.empty() || request.size() > QMPacketBuffer::kPayloadRoom) {
        ZEL_WARN("session(%s:%u) http proxy CONNECT request does not fit one packet, not sent.", clientIP.c_str(),
                 clientPort);
        finished = true;
        RemoveFromChannel();
        return;
    }
    serverSock->Send(MakePacket(request.data(), request.size()));
    awaitingProxyReply = true;
    ZEL_INFO("request http proxy %s:%u connect to %s:%u", proxyCfg.servIP.c_str(), proxyCfg.servPort,
             serverIP.c_str(), serverPort);
}

// A scheme's CONNECT: its token may need several packets.
void ZELProxySession::SendProxyRequest(const std::string& request) {
    for (size_t at = 0; at < request.size(); at += QMPacketBuffer::kPayloadRoom) {
        const size_t piece = std::min(request.size() - at, QMPacketBuffer::kPayloadRoom);
        serverSock->Send(MakePacket(request.data() + at, piece));
    }
    awaitingProxyReply = true;
    ZEL_INFO("request http proxy %s:%u connect to %s:%u with %s", proxyCfg.servIP.c_str(), proxyCfg.servPort,
             serverIP.c_str(), serverPort, proxyAuth->SchemeName());
}

void ZELProxySession::OnProxyReply(const PacketPtr& chunk) {
    if (proxyAuth) {
        OnSchemeStep(proxyAuth->OnReply(chunk->Data(), chunk->Size()));
        return;
    }
    if (proxyReply) {
        if (proxyReply->TailRoom() <= chunk->Size()) {
            const char* text = reinterpret_cast<const char*>(proxyReply->Data());
            proxyReply->TailRoom() > 0 ? (void)(*proxyReply->tail = 0) : (void)(*(proxyReply->tail - 1) = 0);
            ZEL_WARN("http proxy response size too long! recvMsg:%s, pktLen:%u", proxyScrub.Shown(text).c_str(),
                     static_cast<unsigned>(chunk->Size()));
            RemoveFromChannel();
            return;
        }
        proxyReply->Append(chunk->Data(), chunk->Size());
    } else {
        proxyReply = chunk;
    }

    if (IsProxyAuthRequired(*proxyReply, proxyScrub)) {
        const std::string reply(reinterpret_cast<const char*>(proxyReply->Data()), proxyReply->Size());
        proxyReply.reset();
        if (!proxyAuthTried && BeginSchemeExchange(reply)) return;
        OnProxyAuthRequired();
        return;
    }
    if (IsProxyConnected(*proxyReply, proxyScrub)) {
        proxyReply.reset();
        OnProxyConnected();
        return;
    }
    if (auto status = ProxyReplyOtherStatus(*proxyReply)) {
        proxyReply.reset();
        EndOnProxyStatus(*status);
        return;
    }
    if (proxyReply->Size() > kProxyReplyLimit) RemoveFromChannel();
}

void ZELProxySession::OnProxyAuthRequired() {
    if (proxyCfg.userName.empty()) {
        ZEL_WARN("session(%s:%u) http proxy authenticate required, but username empty!", clientIP.c_str(),
                 clientPort);
        finished = true;
        RemoveFromChannel();
        return;
    }
    if (proxyAuthTried) {
        ZEL_WARN("session(%s:%u) http proxy authenticate fail!", clientIP.c_str(), clientPort);
        finished = true;
        RemoveFromChannel();
        return;
    }
    proxyAuthTried = true;
    ReconnectForProxyAuth("");
}

// scheme: the scheme's name and a blank, or "" for Basic.
void ZELProxySession::ReconnectForProxyAuth(const std::string& scheme) {
    ReleaseServerSock();
    awaitingProxyReply = false;
    ZEL_INFO("session(%s:%u) try reconnect to server %s:%u for http proxy %sauthenticate.", clientIP.c_str(),
             clientPort, serverIP.c_str(), serverPort, scheme.c_str());
    if (!ConnectToServer()) {
        ZEL_INFO("session(%s:%u) reconnect to server error.", clientIP.c_str(), clientPort);
        RemoveFromChannel();
    }
}

// The tunnel through the proxy is open: the init follows.
void ZELProxySession::OnProxyConnected() {
    proxyAuthTried = false;
    SendInitMsg();
    awaitingProxyReply = false;
}

// The proxy's first 407 names the schemes it takes. False: the choice fell
// to Basic (or the proxy named none), answered by the flow of old.
bool ZELProxySession::BeginSchemeExchange(const std::string& reply) {
    const ProxyAuthTarget target{proxyCfg.servIP, ConnectTarget(serverIP, serverPort), proxyCfg.userName,
                                 proxyCfg.password};
    ProxyAuthExchange::Begun begun = ProxyAuthExchange::Begin(reply, target, ProxyAuthChooser::InUse());
    for (const std::string& refusal : begun.refusals)
        ZEL_WARN("session(%s:%u) http proxy scheme not answered: %s", clientIP.c_str(), clientPort, refusal.c_str());
    switch (begun.start) {
        case ProxyAuthExchange::Start::kBasic:
            return false;
        case ProxyAuthExchange::Start::kUnanswerable:
            // Without a user name the flow of old has its own line for that.
            if (proxyCfg.userName.empty() && begun.refusals.empty()) return false;
            EndProxyExchange("http proxy offers only " + begun.offered +
                             ", which the library cannot answer with the credentials it has!");
            return true;
        case ProxyAuthExchange::Start::kAnswered:
            break;
    }
    proxyAuth = std::move(begun.exchange);
    OnSchemeStep(begun.step);
    return true;
}

void ZELProxySession::OnSchemeStep(const ProxyAuthExchange::Step& step) {
    using Action = ProxyAuthExchange::Step::Action;
    if (!step.reply.empty()) ZEL_INFO("HttpProxyResponse: %s", proxyScrub.Shown(step.reply).c_str());
    switch (step.action) {
        case Action::kWait:
            return;
        case Action::kSendHere:
            ZEL_INFO("session(%s:%u) http proxy %s authenticate on the same connection.", clientIP.c_str(),
                     clientPort, proxyAuth->SchemeName());
            SendProxyRequest(step.request);
            return;
        case Action::kSendOnNewConnection:
            ReconnectForProxyAuth(std::string(proxyAuth->SchemeName()) + " ");
            return;
        case Action::kConnected:
            ZEL_INFO("session(%s:%u) http proxy %s authenticate succ.", clientIP.c_str(), clientPort,
                     proxyAuth->SchemeName());
            proxyAuth.reset();
            OnProxyConnected();
            return;
        case Action::kFail:
            EndProxyExchange(step.line);
            return;
    }
}

void ZELProxySession::EndProxyExchange(const std::string& line) {
    ZEL_WARN("session(%s:%u) %s", clientIP.c_str(), clientPort, proxyScrub.Shown(line).c_str());
    proxyAuth.reset();
    finished = true;
    RemoveFromChannel();
}

// A complete reply that neither admits nor asks for credentials: the proxy
// has refused, and asking again would only be refused again.
void ZELProxySession::EndOnProxyStatus(const std::string& statusLine) {
    const bool unauthorized = statusLine.compare(sizeof("HTTP/1.1 ") - 1, 3, "401") == 0;
    if (unauthorized && proxyAuthTried) {
        ZEL_WARN("session(%s:%u) http proxy authenticate fail!", clientIP.c_str(), clientPort);
    } else {
        ZEL_WARN("session(%s:%u) http proxy refused CONNECT: %s", clientIP.c_str(), clientPort,
                 proxyScrub.Shown(statusLine).c_str());
    }
    finished = true;
    RemoveFromChannel();
}

void ZELProxySession::StartSocksHandshake() {
    std::string error;
    socksHandshake = MakeSocksHandshake(
        proxyCfg.type, SocksTarget{serverIP, serverPort, proxyCfg.userName, proxyCfg.password}, error);
    if (!socksHandshake) {
        ZEL_WARN("session(%s:%u) %s proxy request not sent: %s.", clientIP.c_str(), clientPort, SocksLabel(),
                 error.c_str());
        finished = true;
        RemoveFromChannel();
        return;
    }
    SendSocksOutgoing();
    ZEL_INFO("request %s proxy %s:%u connect to %s:%u", SocksLabel(), proxyCfg.servIP.c_str(), proxyCfg.servPort,
             serverIP.c_str(), serverPort);
}

// Every message of the handshake fits one packet: fields are at most 255 bytes.
void ZELProxySession::SendSocksOutgoing() {
    const std::string out = socksHandshake->TakeOutgoing();
    if (!out.empty()) serverSock->Send(MakePacket(out.data(), out.size()));
}

void ZELProxySession::OnSocksReply(const PacketPtr& chunk) {
    size_t used = 0;
    const SocksHandshake::Step step = socksHandshake->Feed(chunk->Data(), chunk->Size(), used);
    SendSocksOutgoing();
    if (step == SocksHandshake::Step::kNeedMore) return;
    if (step == SocksHandshake::Step::kFailed) {
        EndOnSocksFailure(socksHandshake->Failure(), socksHandshake->FailureEnds());
        return;
    }
    ZEL_INFO("session(%s:%u) %s proxy %s:%u connected to %s:%u", clientIP.c_str(), clientPort, SocksLabel(),
             proxyCfg.servIP.c_str(), proxyCfg.servPort, serverIP.c_str(), serverPort);
    socksHandshake.reset();
    connectFailCount = 0;
    SendInitMsg();
    // The tunnel's first bytes may share the read with the proxy's last reply.
    if (used < chunk->Size() && !retryStopped) OnServerRecv(MakePacket(chunk->Data() + used, chunk->Size() - used));
}

// A failure the proxy would repeat ends the session; any other counts as a
// failed connect: the first establishment ends, an established resumable
// session reconnects by the usual rules.
void ZELProxySession::EndOnSocksFailure(const std::string& why, bool ends) {
    ZEL_WARN("session(%s:%u) %s.", clientIP.c_str(), clientPort, why.c_str());
    socksHandshake.reset();
    serverDown = true;
    ++connectFailCount;
    if (ends || initAckCount == 0 || !Resumable()) {
        finished = true;
        RemoveFromChannel();
        return;
    }
    ScheduleReconnect();
}

bool ZELProxySession::PresentsIdentity() const { return reconnectCount > 0 && !sessionId.empty(); }

void ZELProxySession::SendInitMsg() {
    if (!serverSock) return;
    const bool firstConnect = !PresentsIdentity();
    std::optional<std::string> extra;
    std::optional<std::string_view> tail;
    std::optional<std::string_view> resumeExtra;
    WithClientCallback([&extra](ZELCQMClientCallback& callback) { extra = callback.GetInitExtraData(); });
    if (!firstConnect) {
        tail = sessionId;
        // A server that wants a token wants it on a resume too; without extra
        // data the resume keeps its plain form.
        if (extra && !extra->empty()) resumeExtra = *extra;
    } else if (extra) {
        tail = *extra;
    }
    std::vector<PacketPtr> parts = BuildInitMessage(firstConnect, m_recvDataBytes,
                                                    channelType == ZELProxyChannelDirect, destAddr, tail, resumeExtra);
    // Extra data that fitted the first init but not behind the identity: the
    // plain resume, which a server without a token still takes.
    if (parts.empty() && resumeExtra) {
        ZEL_WARN("session(%s:%u) init extra data does not fit the resume msg, resume sent without it.",
                 clientIP.c_str(), clientPort);
        parts = BuildInitMessage(firstConnect, m_recvDataBytes, channelType == ZELProxyChannelDirect, destAddr, tail);
    }
    // Only extra data of 64 KB or more gets here; no server could answer a
    // message that was never sent.
    if (parts.empty()) {
        ZEL_WARN("session(%s:%u) init msg does not fit its 16-bit length, not sent.", clientIP.c_str(), clientPort);
        finished = true;
        RemoveFromChannel();
        return;
    }
    for (const PacketPtr& part : parts) serverSock->Send(part);
    ZEL_INFO("session(%s:%u) send init msg.", clientIP.c_str(), clientPort);
}

void ZELProxySession::SendCloseMsg() {
    if (!serverSock) return;
    serverSock->Send(BuildCloseMessage());
    ZEL_INFO("session(%s:%u) send close msg.", clientIP.c_str(), clientPort);
}

// The stage establishment is in, for the deadline's line.
const char* ZELProxySession::EstablishStage() const {
    if (!serverSock || !serverSock->IsConnected()) return "connection";
    if (socksHandshake) return "socks proxy reply";
    return awaitingProxyReply ? "http proxy reply" : "init ack";
}

// Like a failed connect: the first establishment of a session ends it, a
// later one is retried by the reconnect rules.
void ZELProxySession::OnEstablishMissed() {
    if (finished || clientClosed || relayEnabled || retryStopped) return;
    ZEL_INFO("session(%s:%u) establish timeout: no %s within %u seconds.", clientIP.c_str(), clientPort,
             EstablishStage(), EstablishDeadline::kLimitMs / 1000);
    ++connectAttempt;  // a resolution still running is stale now
    resolver.cancel();
    ++connectFailCount;
    serverDown = true;
    if (initAckCount == 0 || !Resumable()) {
        finished = true;
        RemoveFromChannel();
        return;
    }
    ScheduleReconnect();
}

void ZELProxySession::OnInitAck(const InitAck& ack) {
    // What the init presented (see SendInitMsg), before the answer replaces it.
    const bool presented = PresentsIdentity();
    const std::string presentedId = sessionId;
    sessionId = ack.sessionId;
    ZEL_INFO("session(%s:%u) recv init ack msg, sessionId:%s", clientIP.c_str(), clientPort,
             ShortSessionId(sessionId).c_str());
    if (ack.hasPublicAddr) {
        publicIP = ack.publicIP;
        publicPort = ack.publicPort;
    }
    if (reconnectCount > 0 && !ResumesPresentedSession(presented, presentedId)) {
        ZEL_INFO("session(%s:%u) resume answered by another server session, nothing resent.", clientIP.c_str(),
                 clientPort);
        LogDataLost(ack.byteReceived);
        RemoveFromChannel();
        return;
    }
    if (reconnectCount > 0 && !ResumeFrom(ack.byteReceived)) return;
    ++initAckCount;
    establishDeadline.Stop();
    relayEnabled = true;
    if (channelType == ZELProxyChannelDirect) FlushDirectEarly();
    if (!toServer.Empty()) toServer.Pump();
}

// Resume ------------------------------------------------------------------

// A server that answers a resume with another identity has started a new
// session: its upstream never saw the history, and the client already holds
// the old stream's answers. Without an identity presented (none was ever
// assigned) only a session that has carried nothing may start afresh.
bool ZELProxySession::ResumesPresentedSession(bool presented, const std::string& presentedId) const {
    if (presented) return sessionId == presentedId;
    return history.TotalBytes() == 0 && m_recvDataBytes == 0;
}

void ZELProxySession::LogDataLost(uint64_t serverHas) const {
    ZEL_INFO("session(%s:%u) data lost, initMsg.m_byteReceived:%llu m_sentDataBytes:%llu", clientIP.c_str(),
             clientPort, static_cast<unsigned long long>(serverHas),
             static_cast<unsigned long long>(history.DroppedBytes()));
}

bool ZELProxySession::ResumeFrom(uint64_t serverHas) {
    if (!history.CanResume(serverHas)) {
        LogDataLost(serverHas);
        RemoveFromChannel();
        return false;
    }
    return Resend(static_cast<uint32_t>(history.TotalBytes() - serverHas));
}

bool ZELProxySession::Resend(uint32_t n) {
    if (!Resumable() || n == 0 || !serverSock) return true;
    // What the socket does not take at once waits, in order, in front of the
    // queued client data: a resend larger than the socket's free buffer is
    // normal after a drop and no reason to give the session up, and a
    // connection that breaks again meanwhile is resumed like any other.
    TcpClientSock& sock = *serverSock;
    std::list<PacketPtr> rest;
    const SentHistory::ReplayResult result = history.Replay(n, [&sock, &rest](const PacketPtr& block) {
        const int written = rest.empty() ? sock.SendSync(block) : 0;
        if (written == static_cast<int>(block->Size())) return true;
        const size_t done = written > 0 ? static_cast<size_t>(written) : 0;
        // Packed, so the waiting rest costs what its bytes do.
        AppendSpilling(rest, block->Data() + done, block->Size() - done);
        return true;
    });
    if (result.ok) {
        toServer.PushFrontReplay(rest);
        ZEL_INFO("session(%s:%u) resend %u bytes", clientIP.c_str(), clientPort, n);
        return true;
    }
    ZEL_INFO("session(%s:%u) resend size check error, byteSize:%u, tempSize:%u", clientIP.c_str(), clientPort, n,
             result.heldBytes);
    RemoveFromChannel();
    return false;
}

size_t ZELProxySession::PeakServerUnacked() const {
    return std::max(peakServerUnacked, serverSock ? serverSock->PeakUnacked() : 0);
}

// Relay -------------------------------------------------------------------

void ZELProxySession::StartClient() {
    if (!clientSock) return;
    boost::weak_ptr<ZELProxySession> weak = shared_from_this();
    clientSock->SetOptions(kSocketBufferBytes);
    clientSock->ConnectReadSlot([weak](const ReceivedChunks& chunks, const boost::shared_ptr<TransConn>&) {
        if (auto self = weak.lock()) self->OnClientRead(chunks);
    });
    clientSock->ConnectErrorSlot([weak](boost::shared_ptr<TransSock>, const QMException& error) {
        if (auto self = weak.lock()) self->OnClientError(error);
    });
    clientSock->Start(1);
    PairFlow();
}

// Each side stops reading while the other's asynchronous send queue is long.
void ZELProxySession::PairFlow() {
    if (!clientSock || !serverSock) return;
    serverSock->SetFlowSource(clientSock);
    clientSock->SetFlowSource(serverSock);
}

void ZELProxySession::HoldSource(RelayDir dir, bool hold) {
    TcpServantSock* source = clientSock.get();
    if (dir == RelayDir::kToClient) source = serverSock.get();
    if (source) source->HoldReceive(hold);
}

// The clock and the manager's flag once per read; each chunk on its own.
void ZELProxySession::OnClientRead(const ReceivedChunks& chunks) {
    lastActiveTime = NowMilliseconds();
    if (auto channel = owner.lock()) {
        if (!channel->LocalReceived()) {
            ZEL_INFO("zelproxy local packet received.");
            channel->SetLocalReceived();
        }
    }
    chunks.ForEach([this](const PacketPtr& chunk) { OnClientRecv(chunk); });
}

void ZELProxySession::OnClientRecv(const PacketPtr& chunk) {
    if (channelType == ZELProxyChannelIce && !iceFromClient.Check(static_cast<uint32_t>(chunk->Size()), chunk)) {
        if (clientConn) ZEL_WARN("session(%s:%u) ice data from client error!", clientIP.c_str(), clientPort);
        EndWithClose();
        return;
    }
    SendToServer(chunk);
}

int ZELProxySession::SendToServer(const PacketPtr& chunk) {
    if (channelType != ZELProxyChannelDirect) return toServer.Push(chunk);
    if (serverSock && serverSock->IsConnected() && relayEnabled) {
        SendDirect(chunk);
        return 1;
    }
    // A client that speaks first (HTTP, TLS) must not lose its first bytes:
    // they wait for the init-ack, bounded as the relay queues are.
    if (finished) return 1;
    if (directEarly.size() >= RelayQueue::kQueueLimit) {
        OnQueueFull(RelayDir::kToServer);
        return 1;
    }
    directEarly.push_back(chunk);
    return 0;
}

void ZELProxySession::SendDirect(const PacketPtr& chunk) {
    serverSock->Send(chunk);
    if (auto channel = owner.lock()) channel->AddSendBytes(static_cast<uint32_t>(chunk->Size()));
}

void ZELProxySession::FlushDirectEarly() {
    std::list<PacketPtr> early;
    early.swap(directEarly);
    for (const PacketPtr& chunk : early) SendDirect(chunk);
}

bool ZELProxySession::RecordSent(const PacketPtr& block) {
    if (channelType == ZELProxyChannelIce && !iceToServer.Check(static_cast<uint32_t>(block->Size()), block)) {
        if (clientConn) ZEL_WARN("session(%s:%u) ice data to server error!", clientIP.c_str(), clientPort);
        EndWithClose();
        return false;
    }
    if (!Resumable()) return true;
    if (!history.Record(block)) {
        ZEL_INFO("session(%s:%u) send server buffer empty.", clientIP.c_str(), clientPort);
        RemoveFromChannel();
        return false;
    }
    return true;
}

void ZELProxySession::OnServerRead(const ReceivedChunks& chunks) {
    lastActiveTime = lastServerRecvTime = NowMilliseconds();
    chunks.ForEach([this](const PacketPtr& chunk) { OnServerRecv(chunk); });
}

void ZELProxySession::OnServerRecv(const PacketPtr& chunk) {
    if (socksHandshake) {
        OnSocksReply(chunk);
        return;
    }
    if (awaitingProxyReply) {
        OnProxyReply(chunk);
        return;
    }
    if (splitControl.Holding()) {
        JoinSplitControl(chunk);
        return;
    }
    // Once this connection's init-ack is taken, another is the destination's data.
    ProxyChunkReader reader(chunk, relayEnabled);
    ProxyChunkEvent event;
    // Until the init-ack, a message TCP split is joined with what follows.
    while (reader.Next(event, !relayEnabled)) {
        switch (event.kind) {
            case ProxyChunkKind::kInitAck:
                if (event.initAck) OnInitAck(*event.initAck);
                break;
            case ProxyChunkKind::kClose:
                // Data of the same read before it reaches the client first.
                toClient.FlushHeld();
                if (clientSock) clientSock->FlushSends();
                if (event.closeReason) OnCloseMsg(*event.closeReason);
                return;
            case ProxyChunkKind::kSkipped:
                break;
            case ProxyChunkKind::kPartial:
                toClient.FlushHeld();
                if (clientSock) clientSock->FlushSends();
                ZEL_WARN("session(%s:%u) recv msg partial!", clientIP.c_str(), clientPort);
                RemoveFromChannel();
                return;
            case ProxyChunkKind::kIncomplete:
                splitControl.Hold(event.packet);
                return;
            case ProxyChunkKind::kSlice:
                // A destination sending single bytes makes one per byte: summarised.
                sliceLine.Write([this] { return FormatString("session(%s:%u) recv msg slice!", clientIP.c_str(), clientPort); });
                break;
            case ProxyChunkKind::kData:
                if (relayEnabled) OnServerData(event.packet);
                break;
        }
        // A handler above may have ended the session.
        if (retryStopped) return;
    }
}

// Each round takes at least one byte of next: the held start is joined with
// next's first bytes and read, which may hold a longer start again.
void ZELProxySession::JoinSplitControl(PacketPtr next) {
    while (next && splitControl.Holding() && !retryStopped) OnServerRecv(splitControl.Join(next));
    if (next && !retryStopped) OnServerRecv(next);
}

void ZELProxySession::OnServerData(const PacketPtr& piece) {
    const uint32_t k = static_cast<uint32_t>(piece->Size());
    if (auto channel = owner.lock()) channel->AddRecvBytes(k);
    m_recvDataBytes += k;
    SendToClient(piece);
}

int ZELProxySession::SendToClient(const PacketPtr& chunk) {
    const size_t n = chunk->Size();
    if (channelType == ZELProxyChannelIce && !iceFromServer.Check(static_cast<uint32_t>(n), chunk)) {
        // The very first relayed bytes may simply not be Ice: no line then.
        if (clientConn && m_recvDataBytes > n) {
            ZEL_WARN("session(%s:%u) ice data from server error!", clientIP.c_str(), clientPort);
        }
        EndWithClose();
        return 1;
    }
    if (!clientConn || clientClosed || clientHandedOver) return 0;
    if (!Resumable()) {
        clientConn->Send(chunk);
        return 1;
    }
    return toClient.Push(chunk);
}

void ZELProxySession::EndWithClose() {
    SendCloseMsg();
    RemoveFromChannel();
}

TcpServantSock* ZELProxySession::WritableSocket(RelayDir dir) {
    if (dir == RelayDir::kToClient) return clientSock.get();
    const bool ready = serverSock && relayEnabled && !serverDown && serverSock->IsConnected();
    return ready ? serverSock.get() : nullptr;
}

bool ZELProxySession::OnWritten(RelayDir dir, const PacketPtr& block, size_t bytes, WriteStage stage, bool replay) {
    if (dir == RelayDir::kToClient) {
        if (channelType != ZELProxyChannelIce || iceToClient.Check(static_cast<uint32_t>(bytes), block)) return true;
        ZEL_WARN("session(%s:%u) ice data to client error%s", clientIP.c_str(), clientPort, IceToClientSuffix(stage));
        EndWithClose();
        return false;
    }
    // Resent bytes were counted, checked and kept when first written.
    if (replay) return true;
    // Only the written prefix of a block belongs in the history.
    const PacketPtr written = bytes == block->Size() ? block : MakePacket(block->Data(), bytes);
    if (auto channel = owner.lock()) channel->AddSendBytes(static_cast<uint32_t>(bytes));
    return RecordSent(written);
}

bool ZELProxySession::OnPeerClosed(RelayDir dir) {
    // On the server side the socket's own error event follows.
    if (dir == RelayDir::kToServer) return false;
    OnClientError(QMException("", kPeerClosed));
    return true;
}

bool ZELProxySession::PumpAllowed(RelayDir dir) {
    if (dir == RelayDir::kToClient) return !clientClosed;
    return !finished && !serverDown;
}

void ZELProxySession::OnQueueFull(RelayDir dir) {
    if (dir == RelayDir::kToServer) {
        ZEL_INFO("session(%s:%u) send to server buffer full error.", clientIP.c_str(), clientPort);
    } else {
        ZEL_INFO("session(%s:%u) send to client buffer full error.", clientIP.c_str(), clientPort);
    }
    RemoveFromChannel();
}

boost::weak_ptr<RelaySink> ZELProxySession::WeakSink() {
    return boost::shared_ptr<RelaySink>(shared_from_this(), static_cast<RelaySink*>(this));
}

// Recovery ----------------------------------------------------------------

void ZELProxySession::OnServerError(const boost::shared_ptr<TransSock>& sock, const QMException& error) {
    if (finished || clientClosed || serverDown || sock != serverSock) return;
    serverDown = true;
    if (proxyAuth && awaitingProxyReply) {
        ZEL_WARN("session(%s:%u) http proxy %s handshake broken off: the connection ended before the proxy's reply.",
                 clientIP.c_str(), clientPort, proxyAuth->SchemeName());
        proxyAuth.reset();
    }
    if (error.code == kConnectFailed) {
        ZEL_INFO("session(%s:%u) connect server fail, %s", clientIP.c_str(), clientPort, error.what());
        ++connectFailCount;
        if (connectedCount == 0) {
            finished = true;
            RemoveFromChannel();
            return;
        }
    } else if (error.code == kPeerClosed) {
        ZEL_INFO("session(%s:%u) closed by server, %s", clientIP.c_str(), clientPort, error.what());
    } else {
        ZEL_INFO("session(%s:%u) connection to server broken, %s", clientIP.c_str(), clientPort, error.what());
    }
    if (Resumable()) {
        ScheduleReconnect();
        return;
    }
    finished = true;
    // The server's FIN (or reset) comes after its last byte: the bytes
    // before it are the client's. Any other failure keeps the immediate close.
    if (error.code == kPeerClosed) HandOverClient();
    RemoveFromChannel();
}

uint32_t ZELProxySession::ReconnectDelaySeconds(uint32_t sinceConnectMs, uint32_t failCount, uint32_t rapidCount) {
    if (sinceConnectMs >= kImmediateReconnectAgeMs) return 0;
    const uint32_t steps = std::min(std::max(failCount, rapidCount), kReconnectMaxSteps);
    return std::min((steps + 1) * kReconnectStepSeconds, kReconnectCeilingSeconds - sinceConnectMs / 1000);
}

void ZELProxySession::ScheduleReconnect() {
    ReleaseServerSock();
    const uint32_t now = NowMilliseconds();
    if (reconnectCount > 0) {
        rapidReconnectCount = now - lastReconnectTime < kRapidReconnectMs ? rapidReconnectCount + 1 : 0;
    }
    lastReconnectTime = now;
    const uint32_t elapsed = now - connectStartTime;
    ++reconnectCount;
    relayEnabled = false;

    const uint32_t delay = ReconnectDelaySeconds(elapsed, connectFailCount, rapidReconnectCount);
    if (delay > 0) {
        ArmRetry(delay * 1000);
        ZEL_INFO("session(%s:%u) will reconnect server %s:%u %u seconds later, sessionId:%s", clientIP.c_str(),
                 clientPort, serverIP.c_str(), serverPort, delay, ShortSessionId(sessionId).c_str());
        return;
    }
    ZEL_INFO("session(%s:%u) try reconnect to server %s:%u, sessionId:%s", clientIP.c_str(), clientPort,
             serverIP.c_str(), serverPort, ShortSessionId(sessionId).c_str());
    if (!ConnectToServer()) {
        ZEL_INFO("session(%s:%u) reconnect to server error.", clientIP.c_str(), clientPort);
        RemoveFromChannel();
    }
}

void ZELProxySession::OnRetryTimer(const boost::system::error_code& error) {
    if (error || retryStopped) return;
    ZEL_INFO("session(%s:%u) try reconnect to server %s:%u", clientIP.c_str(), clientPort, serverIP.c_str(),
             serverPort);
    if (!ConnectToServer()) {
        ZEL_INFO("session(%s:%u) reconnect to server error.", clientIP.c_str(), clientPort);
        RemoveFromChannel();
    }
}

void ZELProxySession::ResetConnection() {
    if (finished || clientClosed || serverDown || !Resumable()) return;
    if (serverSock && !serverSock->IsConnected()) {
        ZEL_WARN("reset connection while establishing.");
        return;
    }
    const uint32_t now = NowMilliseconds();
    if (now - establishedTime < kResetGuardMs) {
        ZEL_WARN("reset connection too short time after established.");
        return;
    }
    ZEL_INFO("session(%s:%u) reset connection to server %s:%u, sessionId:%s, idleMs:%u, recvIdleMs:%u",
             clientIP.c_str(), clientPort, serverIP.c_str(), serverPort, ShortSessionId(sessionId).c_str(),
             now - lastActiveTime, now - lastServerRecvTime);
    ReleaseServerSock();
    ++reconnectCount;
    relayEnabled = false;
    if (!ConnectToServer()) {
        ZEL_INFO("session(%s:%u) reconnect to server error.", clientIP.c_str(), clientPort);
        RemoveFromChannel();
    }
}

// The next resume check computes the resend afresh from the server's count.
void ZELProxySession::ReleaseServerSock() {
    toServer.DropReplay();
    splitControl.Clear();
    socksHandshake.reset();
    establishDeadline.Stop();
    if (!serverSock) return;
    peakServerUnacked = std::max(peakServerUnacked, serverSock->PeakUnacked());
    serverSock->DisconnectRecvSlot();
    serverSock->DisconnectErrorSlot();
    serverSock->stopped = 1;
    serverSock.reset();
}

// Teardown ----------------------------------------------------------------

void ZELProxySession::OnCloseMsg(const std::string& reason) {
    finished = true;
    ZEL_INFO("session(%s:%u) recv close msg, reason:%s", clientIP.c_str(), clientPort, LogText(reason).c_str());
    // A refused resume leaves the streams cut where the connection broke:
    // the client must not see that as their end.
    if (RefusedResume()) {
        ZEL_INFO("session(%s:%u) data lost, resume refused after %llu bytes sent and %llu received",
                 clientIP.c_str(), clientPort, static_cast<unsigned long long>(history.TotalBytes()),
                 static_cast<unsigned long long>(m_recvDataBytes));
    } else {
        HandOverClient();
    }
    RemoveFromChannel();
}

bool ZELProxySession::RefusedResume() const {
    const bool carried = history.TotalBytes() > 0 || m_recvDataBytes > 0;
    return Resumable() && !relayEnabled && PresentsIdentity() && carried;
}

// The server side finished first: what was accepted for the client still
// reaches it, then a FIN, from a drain that outlives the session.
void ZELProxySession::HandOverClient() {
    if (!clientSock || clientClosed || clientHandedOver) return;
    const boost::shared_ptr<SessionOwner> channel = owner.lock();
    if (!channel) return;
    clientSock->DisconnectRecvSlot();
    clientSock->DisconnectErrorSlot();
    // The drain watches for the client's end: its reading must go on, and
    // no longer pace a server side that is gone.
    clientSock->SetFlowSource(boost::weak_ptr<TcpServantSock>());
    clientSock->HoldReceive(false);
    const boost::shared_ptr<ClientDrain> drain =
        boost::make_shared<ClientDrain>(io, clientSock, toClient.TakeQueued(), clientIP, clientPort);
    clientSock.reset();
    clientHandedOver = true;
    channel->AdoptDrain(drain);
}

// The close message goes out first; the removal follows after a short pause
// (a timer, so the worker thread keeps serving every other session).
void ZELProxySession::OnClientError(const QMException& error) {
    if (finished || clientClosed) return;
    if (error.code == kPeerClosed) {
        ZEL_INFO("session(%s:%u) close by client.", clientIP.c_str(), clientPort);
    } else {
        ZEL_INFO("session(%s:%u) connection to client broken, %s", clientIP.c_str(), clientPort, error.what());
    }
    clientClosed = true;
    SendCloseMsg();
    boost::weak_ptr<ZELProxySession> weak = shared_from_this();
    closePauseTimer.expires_from_now(TimeSeam::Duration(kClosePauseMs));
    closePauseTimer.async_wait([weak](const boost::system::error_code& waitError) {
        if (auto self = weak.lock()) self->OnClosePause(waitError);
    });
}

void ZELProxySession::OnClosePause(const boost::system::error_code& error) {
    if (error) return;
    RemoveFromChannel();
}

void ZELProxySession::RemoveFromChannel() {
    boost::shared_ptr<SessionOwner> channel = owner.lock();
    if (!channel || removalAsked) return;
    removalAsked = true;
    boost::shared_ptr<ZELProxySession> self = shared_from_this();
    channel->RemoveSession(destAddr, self);
}

void ZELProxySession::Close() {
    sliceLine.Flush();
    retryStopped = true;
    retryTimer.cancel();
    closePauseTimer.cancel();
    resolver.cancel();
    establishDeadline.Stop();
    splitControl.Clear();
    toClient.Stop();
    toServer.Stop();
    history.Clear();
    directEarly.clear();
    if (serverSock) serverSock->stopped = 1;
    if (clientSock) clientSock->stopped = 1;
}

}  // namespace zel
