/*
 * Runs the local listener of one destination and the list of sessions that come from it. Init
 * opens the listener and arms the idle timer; after that each accepted connection passes through
 * OnAccept to Accept, which builds a session, connects it and lists it. Listener and timer
 * callbacks hold the channel weakly and lock it on entry, so one that arrives after the channel is
 * gone does nothing. Each idle tick either asks the manager to remove a channel that stayed empty
 * or closes its idle sessions and arms the next tick. Every change to the list is followed by
 * UpdateSessionCount, since other threads read the count and not the list.
 */
#include "service/proxy/ProxyChannel.h"

#include <algorithm>

#include <boost/make_shared.hpp>

#include "frame/Config.h"
#include "frame/ProcessState.h"
#include "log/Log.h"
#include "log/LogUtil.h"
#include "platform/TimeSeam.h"
#include "service/MainService.h"
#include "service/proxy/ZELClient.h"
#include "service/proxy/ZELProxySession.h"
#include "transport/TcpServerSock.h"
#include "transport/TransConn.h"
#include "transport/TransSock.h"

namespace zel {

// Listener and timer wait are left to Init, because shared_from_this works only once a shared_ptr
// owns the object.
ProxyChannel::ProxyChannel(ZELClient& owner, ZELProxyChannelType type, const NetAddr& destination)
    : manager(owner),
      channelType(type),
      destAddr(destination),
      destIP(NetAddrIP(destination)),
      destPort(NetAddrPort(destination)),
      idleTimer(GetIoService()) {}

ProxyChannel::~ProxyChannel() = default;

bool ProxyChannel::Init(NetAddr& local) {
    boost::shared_ptr<TcpServerSock> sock = boost::make_shared<TcpServerSock>(GetIoService());
    if (sock->Open(kListenIP) == 0) return false;
    // The channel owns the listener and the listener owns these slots, so a strong pointer in them
    // would form a cycle and keep both alive.
    const WeakChannel weak(shared_from_this());
    sock->AcceptSignal.connect(
        [weak](const boost::shared_ptr<TransSock>& from, const boost::shared_ptr<TransConn>& conn) {
            OnAccept(weak, from, conn);
        });
    sock->ConnectErrorSlot([weak](const boost::shared_ptr<TransSock>& from, const QMException& error) {
        OnSockException(weak, from, error);
    });
    // Started after both slots are connected, so that no accept or error comes before there is a
    // handler for it.
    sock->Start(1);
    listener = sock;
    // Read back from the open socket, because Open is given an address but no port.
    localIP = listener->LocalIP();
    localPort = listener->LocalPort();
    local = MakeNetAddr(localPort, localIP);
    ArmIdleTimer();
    return true;
}

// The flags are set before the sessions are closed, so that a timer completion already queued
// finds the channel stopped. The listener is null when Init failed or was not called.
void ProxyChannel::Stop() {
    if (listener) listener->stopped = 1;
    stopped = 1;
    idleTimer.cancel();
    // Walk a copy: a session may leave the list while it closes.
    for (const boost::shared_ptr<ZELProxySession>& session : Sessions()) session->Close();
    sessions.clear();
    UpdateSessionCount();
}

void ProxyChannel::RemoveSession(const boost::shared_ptr<ZELProxySession>& session) {
    // A session that is no longer listed was already dealt with, so a second call neither logs nor
    // closes it again.
    if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) return;
    ZEL_INFO("session(%s:%u) destroy", session->ClientIP().c_str(), session->ClientPort());
    session->Close();
    EraseSession(session);
}

// Adds a flat 40 bytes per call, so a block of 1000 bytes counts as 1040. The same figure goes to
// this channel's window, the manager and the host's callback, which keeps the three in step.
void ProxyChannel::AddSendBytes(uint32_t n) {
    const uint32_t bytes = n + kBlockOverheadBytes;
    sendBytes += bytes;
    manager.AddSendBytes(bytes);
    WithClientCallback([bytes](ZELCQMClientCallback& callback) { callback.OnSendBytes(bytes); });
}

void ProxyChannel::AddRecvBytes(uint32_t n) {
    const uint32_t bytes = n + kBlockOverheadBytes;
    recvBytes += bytes;
    manager.AddRecvBytes(bytes);
    WithClientCallback([bytes](ZELCQMClientCallback& callback) { callback.OnRecvBytes(bytes); });
}

bool ProxyChannel::LocalReceived() const { return manager.LocalReceived() != 0; }

void ProxyChannel::SetLocalReceived() { manager.SetLocalReceived(); }

// Sends the request through the manager, by destination. The overload with one argument is the one
// that takes a session off this channel's list.
void ProxyChannel::RemoveSession(const NetAddr& destination, const boost::shared_ptr<ZELProxySession>& session) {
    manager.RemoveSession(destination, session);
}

void ProxyChannel::AdoptDrain(const boost::shared_ptr<ClientDrain>& drain) { manager.AdoptDrain(drain); }

void ProxyChannel::ReportTraffic() {
    // Both rates are worked out before the counters are cleared for the next window. A rate of
    // exactly 300 kbps is not logged; 301 in either direction is.
    sendKbps = ZELClient::WindowKbps(sendBytes);
    recvKbps = ZELClient::WindowKbps(recvBytes);
    sendBytes = 0;
    recvBytes = 0;
    if (sendKbps > kKbpsThreshold || recvKbps > kKbpsThreshold) {
        ZEL_INFO("proxy channel(%s:%u--%s:%u) traffic send: %u kbps, recv: %u kbps", localIP.c_str(), localPort,
                 destIP.c_str(), destPort, sendKbps, recvKbps);
    }
}

std::string ProxyChannel::GetSessionPublicIP(const std::string& ip, unsigned short port) const {
    for (const boost::shared_ptr<ZELProxySession>& session : sessions) {
        if (session->ClientIP() == ip && session->ClientPort() == port) return session->PublicIP();
    }
    return std::string();
}

void ProxyChannel::OnAccept(const WeakChannel& self, const boost::shared_ptr<TransSock>& /*listener*/,
                            const boost::shared_ptr<TransConn>& conn) {
    if (const boost::shared_ptr<ProxyChannel> channel = self.lock()) channel->Accept(conn);
}

void ProxyChannel::OnSockException(const WeakChannel& self, const boost::shared_ptr<TransSock>& sock,
                                   const QMException& error) {
    const boost::shared_ptr<ProxyChannel> channel = self.lock();
    if (!channel) return;
    // A listener that has merely paused accepting leaves the channel and its sessions in place.
    // Any other socket error goes on to remove the whole channel.
    if (sock == channel->listener && channel->listener->AcceptPaused()) {
        channel->KeepThroughShortage(error);
        return;
    }
    ZEL_INFO("proxy channel(%s:%u--%s:%u) sock exception(%d), %s", sock->LocalIP().c_str(), sock->LocalPort(),
             channel->destIP.c_str(), channel->destPort, error.code, error.message.c_str());
    // The strong reference locked above keeps the channel alive until this function returns, even
    // if the manager lets go of it here.
    channel->manager.RemoveChannel(channel->destAddr);
}

// The listener accepts again by itself; one line for a run of failures.
void ProxyChannel::KeepThroughShortage(const QMException& error) {
    // Accept clears the flag, so the next run of failures gets a line of its own.
    if (acceptShortage) return;
    acceptShortage = true;
    ZEL_INFO("proxy channel(%s:%u--%s:%u) accept paused, sessions kept, accepting again every %u ms: %s",
             localIP.c_str(), localPort, destIP.c_str(), destPort, static_cast<unsigned>(TcpServerSock::kAcceptRetryMs),
             error.message.c_str());
}

void ProxyChannel::OnIdleTimer(const WeakChannel& self, const boost::system::error_code& error) {
    if (error) return;  // cancelled
    const boost::shared_ptr<ProxyChannel> channel = self.lock();
    // Cancelling a timer cannot call back a completion that is already queued as successful, so
    // the stopped flag is checked as well as the error.
    if (!channel || channel->stopped) return;
    channel->IdleTick();
}

void ProxyChannel::Accept(const boost::shared_ptr<TransConn>& conn) {
    acceptShortage = false;
    const std::string clientIP = conn->RemoteIP();
    const unsigned short clientPort = conn->RemotePort();
    ZEL_INFO("proxy channel(%s:%u--%s:%u) accept new session %s:%u", localIP.c_str(), localPort, destIP.c_str(),
             destPort, clientIP.c_str(), clientPort);
    const NetAddr tunnel = TunnelAddress();
    const std::string tunnelHost = TunnelHostName();
    ZEL_INFO("session(%s:%u) connect to %s:%u", clientIP.c_str(), clientPort,
             tunnelHost.empty() ? NetAddrIP(tunnel).c_str() : tunnelHost.c_str(), NetAddrPort(tunnel));
    const boost::shared_ptr<ZELProxySession> session =
        boost::make_shared<ZELProxySession>(GetIoService(), shared_from_this(), tunnel, conn, tunnelHost);
    // A session that fails here is not listed or counted, and the reference held by this function
    // ends with the return.
    if (!session->ConnectToServer()) {
        ZEL_INFO("session(%s:%u) connect to server error.", clientIP.c_str(), clientPort);
        return;
    }
    session->StartClient();
    sessions.push_back(session);
    UpdateSessionCount();
}

// The configured tunnel server, else the destination host itself; the
// configured port, else the manager's default.
NetAddr ProxyChannel::TunnelAddress() const {
    // Address and port fall back separately: with only port 8443 configured, the result is the
    // destination host on 8443.
    const Config& config = Config::Instance();
    const unsigned short configuredPort = config.TunnelServerPort();
    const unsigned short port = configuredPort != 0 ? configuredPort : manager.ProxyServerPort();
    const std::string configuredIP = config.TunnelServerIP();
    return MakeNetAddr(port, configuredIP.empty() ? destIP : configuredIP);
}

// The configured tunnel server when it is a host name, which the session
// resolves; "" for an address.
std::string ProxyChannel::TunnelHostName() const {
    const std::string configuredIP = Config::Instance().TunnelServerIP();
    return configuredIP.empty() || IsAddressText(configuredIP) ? std::string() : configuredIP;
}

void ProxyChannel::IdleTick() {
    // The rule is asked before idle sessions are closed, so a channel emptied by this tick is
    // first seen as empty at the next one. The removal path returns without arming the timer
    // again, which ends the ticking.
    if (idleRule.Tick(!sessions.empty())) {
        ZEL_INFO("proxy channel(%s:%u-->%s:%u) idle remove", localIP.c_str(), localPort, destIP.c_str(), destPort);
        manager.RemoveChannel(destAddr);
        return;
    }
    CloseIdleSessions();
    ArmIdleTimer();
}

// The limit is read at every tick, so a change reaches the sessions already open.
void ProxyChannel::CloseIdleSessions() {
    const uint32_t hostLimitSeconds = Config::Instance().SessionIdleLimit();
    const uint32_t now = NowMilliseconds();
    // Sessions() returns a copy, which lets EraseSession change the real list during the walk.
    for (const boost::shared_ptr<ZELProxySession>& session : Sessions()) {
        // The limit depends on whether the session is relaying and its server side is still up, so
        // it is worked out for each session.
        const bool serverLive = session->RelayEnabled() && !session->ServerDown();
        const uint32_t limitSeconds = IdleRule::SessionLimit(hostLimitSeconds, serverLive);
        if (!IdleRule::SessionIdle(now, session->LastActiveTime(), limitSeconds)) continue;
        ZEL_INFO("session(%s:%u) idle close", session->ClientIP().c_str(), session->ClientPort());
        // Whole seconds are printed, rounded down: 125900 ms without data shows as 125 s.
        ZEL_WARN("session(%s:%u) ended by the idle rule: no data for %u s, the limit is %u s (tunnel parameter "
                 "%s=SECONDS sets it, 0 switches it off)",
                 session->ClientIP().c_str(), session->ClientPort(),
                 static_cast<unsigned>((now - session->LastActiveTime()) / 1000), static_cast<unsigned>(limitSeconds),
                 Config::kIdleLimitName);
        session->Close();
        EraseSession(session);
    }
}

// The timer fires once per call, so IdleTick must call this again to go on. Setting a new expiry
// cancels a wait still pending, which leaves one wait at a time.
void ProxyChannel::ArmIdleTimer() {
    const WeakChannel weak(shared_from_this());
    idleTimer.expires_from_now(TimeSeam::Duration(IdleRule::kTickMs));
    idleTimer.async_wait([weak](const boost::system::error_code& error) { OnIdleTimer(weak, error); });
}

void ProxyChannel::EraseSession(const boost::shared_ptr<ZELProxySession>& session) {
    // Removing a session that is not in the list changes nothing, so it does no harm if closing
    // the session already took it off.
    sessions.remove(session);
    UpdateSessionCount();
}

}  // namespace zel
