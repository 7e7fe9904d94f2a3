#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "service/proxy/IdleRule.h"
#include "service/proxy/NetAddr.h"
#include "service/proxy/SessionOwner.h"
#include "zelclient.h"

namespace zel {

class QMException;
class TcpServerSock;
class TransConn;
class TransSock;
class ZELClient;
class ZELProxySession;

// One destination the host tunnels to: a listener on 127.0.0.1 whose every
// accepted connection becomes a session towards the tunnel server.
//
// Threads: everything but the immutable type and destination, the listening
// address (fixed by Init before anyone can see the channel) and the session
// count belongs to the worker thread; the manager hands host requests to the
// loop. Sessions hold the channel by weak reference.
class ProxyChannel : public boost::enable_shared_from_this<ProxyChannel>, public SessionOwner {
public:
    // Owned by a boost::shared_ptr; the manager outlives its channels.
    ProxyChannel(ZELClient& manager, ZELProxyChannelType type, const NetAddr& destination);
    ~ProxyChannel() override;
    ProxyChannel(const ProxyChannel&) = delete;
    ProxyChannel& operator=(const ProxyChannel&) = delete;

    // Listens on 127.0.0.1 with a system-chosen port and starts the idle
    // tick; false when the listener cannot be opened.
    bool Init(NetAddr& local);
    // Drops listener completions, stops the tick, closes every session.
    void Stop();
    // Logs "destroy", closes and forgets a listed session; else nothing.
    void RemoveSession(const boost::shared_ptr<ZELProxySession>& session);
    // Closes the traffic window (every 15 s, from the manager).
    void ReportTraffic();
    // publicIP of the first session whose local client is ip:port; "" if none.
    std::string GetSessionPublicIP(const std::string& ip, unsigned short port) const;
    // The sessions as listed now, front first.
    std::list<boost::shared_ptr<ZELProxySession>> Sessions() const { return sessions; }
    // The host was handed this channel's port again: it stays for the full
    // count of empty ticks from now.
    void Reopened() { idleRule.Restart(); }

    // Any thread.
    uint32_t SessionCount() const { return sessionCount.load(); }
    const std::string& LocalIP() const { return localIP; }
    unsigned short LocalPort() const { return localPort; }
    uint32_t SendKbps() const { return sendKbps; }
    uint32_t RecvKbps() const { return recvKbps; }

    // SessionOwner
    ZELProxyChannelType ChannelType() const override { return channelType; }
    const NetAddr& DestAddr() const override { return destAddr; }
    void AddSendBytes(uint32_t n) override;
    void AddRecvBytes(uint32_t n) override;
    bool LocalReceived() const override;
    void SetLocalReceived() override;
    void RemoveSession(const NetAddr& destination, const boost::shared_ptr<ZELProxySession>& session) override;
    // The manager holds drains: they may outlive the channel.
    void AdoptDrain(const boost::shared_ptr<ClientDrain>& drain) override;

    static constexpr const char* kListenIP = "127.0.0.1";
    static constexpr uint32_t kBlockOverheadBytes = 40;
    static constexpr uint32_t kKbpsThreshold = 300;

private:
    using WeakChannel = boost::weak_ptr<ProxyChannel>;

    static void OnAccept(const WeakChannel& self, const boost::shared_ptr<TransSock>& listener,
                         const boost::shared_ptr<TransConn>& conn);
    static void OnSockException(const WeakChannel& self, const boost::shared_ptr<TransSock>& sock,
                                const QMException& error);
    static void OnIdleTimer(const WeakChannel& self, const boost::system::error_code& error);

    void Accept(const boost::shared_ptr<TransConn>& conn);
    void KeepThroughShortage(const QMException& error);
    NetAddr TunnelAddress() const;
    std::string TunnelHostName() const;
    void IdleTick();
    void CloseIdleSessions();
    void ArmIdleTimer();
    void EraseSession(const boost::shared_ptr<ZELProxySession>& session);
    void UpdateSessionCount() { sessionCount = static_cast<uint32_t>(sessions.size()); }

    ZELClient& manager;
    const ZELProxyChannelType channelType;
    const NetAddr destAddr;
    const std::string destIP;
    const unsigned short destPort;
    boost::shared_ptr<TcpServerSock> listener;
    std::string localIP;
    unsigned short localPort = 0;
    std::list<boost::shared_ptr<ZELProxySession>> sessions;
    std::atomic<uint32_t> sessionCount{0};
    boost::asio::deadline_timer idleTimer;
    int stopped = 0;
    // Set by an accept that met a shortage, cleared by the next accept.
    bool acceptShortage = false;
    IdleRule idleRule;
    // 64-bit so that a fast loopback window cannot wrap.
    uint64_t sendBytes = 0;
    uint64_t recvBytes = 0;
    uint32_t sendKbps = 0;
    uint32_t recvKbps = 0;
};

}  // namespace zel
