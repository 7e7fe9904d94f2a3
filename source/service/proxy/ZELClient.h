#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <sys/socket.h>

#include <boost/asio/deadline_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "frame/GlobalModule.h"
#include "service/proxy/NetAddr.h"
#include "zelclient.h"

namespace zel {

class ClientDrain;
class MainService;
class ProxyChannel;
class ZELProxySession;

// The proxy manager: the module behind the channel exports. It owns one
// channel per destination, totals the traffic of all channels and reports
// it every 15 seconds.
//
// Threads: the channels, their sessions, the traffic totals and the timer
// belong to the worker thread; host requests that touch them (opening a
// channel, the public-address lookup, stop) run there through
// MainService::RunInLoop, and the forced reconnect is posted there. The
// table is guarded by channelsMutex, taken after the global and frame locks
// and never held while waiting for the loop. localReceived and
// proxyServerPort are read and written from any thread.
class ZELClient : public GlobalModule {
public:
    explicit ZELClient(MainService& service);
    ~ZELClient() override;

    ZELClient(const ZELClient&) = delete;
    ZELClient& operator=(const ZELClient&) = delete;

    // Clears the totals, sets the default tunnel port and arms the timer.
    bool start() override;
    // Cancels the timer, stops every channel and empties the table, ends
    // every client drain, on the loop; returns once that is done.
    void stop() override;

    // Host thread: the listening address for a destination, opening a channel
    // for it unless one is filed; false when refused or the listener fails.
    bool InitProxyChannel(const sockaddr_storage& destination, sockaddr_storage& local, ZELProxyChannelType type);
    // Worker thread: stops and drops the channel filed under destination.
    void RemoveChannel(const NetAddr& destination);
    // Worker thread: the channel filed under destination lets the session go.
    void RemoveSession(const NetAddr& destination, const boost::shared_ptr<ZELProxySession>& session);
    // Worker thread: starts the drain of a local client whose session ended
    // by the server's doing, and keeps it until it ends or stop.
    void AdoptDrain(const boost::shared_ptr<ClientDrain>& drain);
    // Any thread: asks every session of the first channel for ip:port to
    // reconnect; returns at once.
    void ResetTcpToAccess(const std::string& ip, unsigned short port);
    // Host thread: the public address the tunnel server reported for the
    // local client clientIP:clientPort of the destination's channel.
    std::string GetPublicIP(const NetAddr& destination, const std::string& clientIP, unsigned short clientPort);
    // Any thread: sessions of all detection channels.
    unsigned int GetDetectSessionNum();

    // Default tunnel server port: 0 until start, then 443.
    unsigned short ProxyServerPort() const { return static_cast<unsigned short>(proxyServerPort_.load()); }

    // Whether data from any local client arrived since the last clear.
    int LocalReceived() const { return localReceived_.load(); }
    void ClearLocalReceived() { localReceived_ = 0; }
    void SetLocalReceived() { localReceived_ = 1; }
    // Called for every block from a local client; logs the first one after
    // each clear.
    void NoteLocalReceived();

    // Worker thread: traffic of one block towards / from a tunnel server,
    // 40 bytes of overhead included by the caller.
    void AddSendBytes(uint64_t bytes) { totalSendBytes_ += bytes; }
    void AddRecvBytes(uint64_t bytes) { totalRecvBytes_ += bytes; }
    // Worker thread: the rates of the last finished window.
    uint32_t TotalSendKbps() const { return totalSendKbps_; }
    uint32_t TotalRecvKbps() const { return totalRecvKbps_; }

    // Worker thread: end of a traffic window (the timer's handler).
    void OnTrafficTimer(const boost::system::error_code& error);

    // Rate in kbit/s of the bytes of one window, rounded down; 64-bit so a
    // busy window cannot wrap.
    static uint32_t WindowKbps(uint64_t bytes);

    static constexpr uint32_t kTrafficWindowMs = 15000;
    static constexpr uint32_t kTotalKbpsThreshold = 320;
    static constexpr unsigned short kDefaultProxyServerPort = 443;

private:
    struct KeyOrder {
        bool operator()(const NetAddr& a, const NetAddr& b) const { return NetAddrLess(a, b); }
    };
    using ChannelTable = std::map<NetAddr, boost::shared_ptr<ProxyChannel>, KeyOrder>;
    using Lock = boost::unique_lock<boost::recursive_mutex>;

    void ArmTrafficTimer();
    // Worker thread, the steps of InitProxyChannel that touch the table.
    bool OpenChannel(const NetAddr& key, sockaddr_storage& local, ZELProxyChannelType type);
    void ResetChannelSessions(const std::string& ip, unsigned short port);
    void StopChannels();
    void StopDrains();
    void ReportChannelTraffic();

    MainService& service_;
    ChannelTable channels;
    boost::recursive_mutex channelsMutex;
    // Worker thread only; not filed by channel, since a drain may outlive
    // its channel.
    std::list<boost::shared_ptr<ClientDrain>> drains;
    // 64-bit so that a fast loopback window cannot wrap.
    uint64_t totalSendBytes_ = 0;
    uint64_t totalRecvBytes_ = 0;
    uint32_t totalSendKbps_ = 0;
    uint32_t totalRecvKbps_ = 0;
    boost::asio::deadline_timer trafficTimer_;
    std::atomic<int> localReceived_{0};
    std::atomic<uint32_t> proxyServerPort_{0};
    // Timer handlers hold a weak reference; it is dropped on the worker
    // thread before the manager goes, so no late handler reaches a dead one.
    boost::shared_ptr<ZELClient*> alive_;
};

}  // namespace zel
