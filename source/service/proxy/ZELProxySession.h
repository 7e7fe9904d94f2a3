#pragma once

// One proxied TCP connection: the local client the host opened to a channel's
// listener, and the connection the session opens to the tunnel server.
//
//   client          session                       HTTP proxy     tunnel server
//     |               | -- connect ------------------>|               |
//     |               | -- CONNECT host:port -------->| (proxy only)  |
//     |               | <-- 407 / 200 ----------------|               |
//     |               |     (407: new connect with credentials, once) |
//     |               | -- SOCKS handshake (SocksHandshake) -> (SOCKS proxy instead)
//     |               | -- init ----------------------------------->  |
//     |               | <-- init-ack (identity, bytes received) ----  |
//     | <===========> | <============ relayed bytes ==============>   |
//
// A resumable session (Ice, resumable) that loses the server connects again
// after a growing delay, presents its identity and resends what the server
// lacks from its sent history.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "buffer/QMPacketBuffer.h"
#include "log/QMException.h"
#include "log/RepeatedLine.h"
#include "service/proxy/ControlReassembler.h"
#include "service/proxy/CredentialScrub.h"
#include "service/proxy/EstablishDeadline.h"
#include "service/proxy/ICEPChecker.h"
#include "service/proxy/NetAddr.h"
#include "service/proxy/ProxyAuthExchange.h"
#include "service/proxy/ProxyMessages.h"
#include "service/proxy/RelayQueue.h"
#include "service/proxy/SentHistory.h"
#include "service/proxy/SessionOwner.h"
#include "service/proxy/SocksHandshake.h"
#include "zelclient.h"

namespace zel {

class ReceivedChunks;
class TcpClientSock;
class TcpServantSock;
class TransConn;
class TransSock;

class ZELProxySession final : public boost::enable_shared_from_this<ZELProxySession>,
                              public RelaySink {
public:
    // Owned by a boost::shared_ptr from the start. Copies the owner's type
    // and destination and the process-wide proxy record. serverHost: the
    // tunnel server's host name when it was given as one (serverAddr then
    // holds only its port); it is resolved at every connect.
    ZELProxySession(boost::asio::io_service& io, const boost::shared_ptr<SessionOwner>& owner,
                    const NetAddr& serverAddr, const boost::shared_ptr<TransConn>& clientConn,
                    const std::string& serverHost = std::string());
    ~ZELProxySession();
    ZELProxySession(const ZELProxySession&) = delete;
    ZELProxySession& operator=(const ZELProxySession&) = delete;

    // Opens (or re-opens) the server side; false only when it threw.
    bool ConnectToServer();
    // Starts taking data from the local client.
    void StartClient();
    // Host-requested reconnect of a resumable session (refused shortly after
    // a connection was established).
    void ResetConnection();
    // Asks the owner to let the session go (idempotent).
    void RemoveFromChannel();
    // Stops timers and queues and abandons both sockets; sends nothing.
    void Close();

    // For the channel and the host queries.
    const std::string& ClientIP() const { return clientIP; }
    unsigned short ClientPort() const { return clientPort; }
    uint32_t LastActiveTime() const { return lastActiveTime; }
    const std::string& PublicIP() const { return publicIP; }
    unsigned short PublicPort() const { return publicPort; }
    const std::string& SessionId() const { return sessionId; }

    // State, for diagnostics and tests.
    bool RelayEnabled() const { return relayEnabled; }
    bool Finished() const { return finished; }
    bool ServerDown() const { return serverDown; }
    uint32_t ReconnectCount() const { return reconnectCount; }
    uint32_t ConnectedCount() const { return connectedCount; }
    uint32_t ConnectFailCount() const { return connectFailCount; }
    uint32_t RapidReconnectCount() const { return rapidReconnectCount; }
    uint32_t InitAckCount() const { return initAckCount; }
    uint64_t SentDataBytes() const { return history.DroppedBytes(); }
    uint32_t HistoryBytes() const { return history.Bytes(); }
    uint64_t RecvDataBytes() const { return m_recvDataBytes; }
    size_t ToServerQueueSize() const { return toServer.Size(); }
    size_t ToClientQueueSize() const { return toClient.Size(); }
    // The most bytes the server's kernel had not acknowledged right after a
    // relay write, over every connection so far.
    size_t PeakServerUnacked() const;

    // Seconds before a reconnect (0: at once), given how long ago the last
    // connect began and the failure and rapid-reconnect counts.
    static uint32_t ReconnectDelaySeconds(uint32_t sinceConnectMs, uint32_t failCount, uint32_t rapidCount);

private:
    // Establishment.
    void ConnectTo(const std::string& host, unsigned short port, const char* what);
    void OnResolved(uint64_t attempt, const char* what, unsigned short port, const std::string& host,
                    const boost::system::error_code& error, boost::asio::ip::tcp::resolver::results_type results);
    void StartConnect(const std::string& host, unsigned short port);
    // Kernel-side detection of a silently vanished server, on the new socket.
    void DetectDeadPeer(TcpClientSock& sock);
    void ConnectNotStarted();
    template <typename Step>
    bool Guarded(Step step);
    void OnServerConnected(const boost::shared_ptr<TransConn>& conn);
    void SendConnectRequest();
    void OnProxyReply(const PacketPtr& chunk);
    void OnProxyAuthRequired();
    void ReconnectForProxyAuth(const std::string& scheme);
    void OnProxyConnected();
    // Schemes other than Basic: ProxyAuthExchange decides, the session acts.
    bool BeginSchemeExchange(const std::string& reply);
    void OnSchemeStep(const ProxyAuthExchange::Step& step);
    void SendProxyRequest(const std::string& request);
    void EndProxyExchange(const std::string& line);
    void EndOnProxyStatus(const std::string& statusLine);
    void StartSocksHandshake();
    void SendSocksOutgoing();
    void OnSocksReply(const PacketPtr& chunk);
    void EndOnSocksFailure(const std::string& why, bool ends);
    // Whether the next init presents the session's identity (a resume).
    bool PresentsIdentity() const;
    void SendInitMsg();
    void SendCloseMsg();
    void OnEstablishMissed();
    const char* EstablishStage() const;
    void OnInitAck(const InitAck& ack);
    bool ResumesPresentedSession(bool presented, const std::string& presentedId) const;
    // A close message in answer to the resume of a session that carried data.
    bool RefusedResume() const;
    bool ResumeFrom(uint64_t serverHas);
    void LogDataLost(uint64_t serverHas) const;
    bool Resend(uint32_t n);

    // Relay.
    void OnClientRead(const ReceivedChunks& chunks);
    void OnClientRecv(const PacketPtr& chunk);
    int SendToServer(const PacketPtr& chunk);
    void SendDirect(const PacketPtr& chunk);
    void FlushDirectEarly();
    bool RecordSent(const PacketPtr& block);
    void OnServerRead(const ReceivedChunks& chunks);
    void OnServerRecv(const PacketPtr& chunk);
    void JoinSplitControl(PacketPtr next);
    void OnServerData(const PacketPtr& piece);
    int SendToClient(const PacketPtr& chunk);
    void EndWithClose();

    // Recovery and teardown.
    void OnServerError(const boost::shared_ptr<TransSock>& sock, const QMException& error);
    void ScheduleReconnect();
    void OnRetryTimer(const boost::system::error_code& error);
    void OnClientError(const QMException& error);
    void OnClosePause(const boost::system::error_code& error);
    void OnCloseMsg(const std::string& reason);
    void HandOverClient();
    void ReleaseServerSock();
    void ArmRetry(uint32_t ms);

    bool UsesHttpProxy() const;
    bool UsesSocksProxy() const;
    // "socks5" or "socks4", for the lines about the proxy.
    const char* SocksLabel() const;
    bool Resumable() const;

    // RelaySink
    TcpServantSock* WritableSocket(RelayDir dir) override;
    bool OnWritten(RelayDir dir, const PacketPtr& block, size_t bytes, WriteStage stage, bool replay) override;
    bool OnPeerClosed(RelayDir dir) override;
    bool PumpAllowed(RelayDir dir) override;
    void OnQueueFull(RelayDir dir) override;
    void HoldSource(RelayDir dir, bool hold) override;
    void PairFlow();
    boost::weak_ptr<RelaySink> WeakSink() override;

    boost::asio::io_service& io;
    const boost::weak_ptr<SessionOwner> owner;
    const ZELProxyChannelType channelType;
    const NetAddr destAddr;
    const std::string serverIP;
    const unsigned short serverPort;
    boost::shared_ptr<TcpClientSock> serverSock;
    const boost::shared_ptr<TransConn> clientConn;
    boost::shared_ptr<TcpServantSock> clientSock;
    // The client socket went to a drain; nothing more is written to it here.
    bool clientHandedOver = false;
    // The owner was asked to let the session go; it is asked only once.
    bool removalAsked = false;
    // The session tag: the local client's address as the listener saw it.
    const std::string clientIP;
    const unsigned short clientPort;

    bool relayEnabled = false;
    bool finished = false;
    bool clientClosed = false;
    uint32_t lastActiveTime;
    uint32_t lastServerRecvTime;
    uint32_t reconnectCount = 0;
    uint32_t connectedCount = 0;
    uint32_t connectFailCount = 0;
    // Init-acks accepted over every connection; none yet: a failed
    // establishment ends the session instead of reconnecting.
    uint32_t initAckCount = 0;
    uint32_t establishedTime = 0;
    const ZELNetworkProxyConfig proxyCfg;
    // What a proxy's reply may show in the log.
    const CredentialScrub proxyScrub;
    bool awaitingProxyReply = false;
    bool proxyAuthTried = false;
    PacketPtr proxyReply;
    // Set while this connection's SOCKS handshake runs.
    std::unique_ptr<SocksHandshake> socksHandshake;
    // The exchange with a scheme other than Basic, from its first 407 to its 200.
    std::unique_ptr<ProxyAuthExchange> proxyAuth;
    bool serverDown = false;
    uint32_t lastReconnectTime = 0;
    uint32_t rapidReconnectCount = 0;
    uint32_t connectStartTime = 0;
    boost::asio::deadline_timer retryTimer;
    bool retryStopped = false;
    boost::asio::deadline_timer closePauseTimer;
    boost::asio::ip::tcp::resolver resolver;
    EstablishDeadline establishDeadline;
    // The start of a control message split by TCP while the init-ack is awaited.
    ControlReassembler splitControl;
    // Counts connects begun, so a late name resolution can tell it is stale.
    uint64_t connectAttempt = 0;
    RepeatedLine sliceLine;
    RelayQueue toServer;
    RelayQueue toClient;
    // Direct channels: client data that arrived before the init-ack.
    std::list<PacketPtr> directEarly;
    SentHistory history;
    uint64_t m_recvDataBytes = 0;
    size_t peakServerUnacked = 0;
    std::string sessionId;
    std::string publicIP;
    unsigned short publicPort = 0;
    ICEPChecker iceFromServer;
    ICEPChecker iceToClient;
    ICEPChecker iceFromClient;
    ICEPChecker iceToServer;
};

}  // namespace zel
