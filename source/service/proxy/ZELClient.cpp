/*
 * Maps each destination to a listening proxy channel and keeps traffic figures for all of them. A
 * host call checks the destination on its own thread, then waits while the worker loop looks up or
 * opens the channel and hands back the local address to connect to. Sessions come back into the
 * manager to be removed or to leave a client drain behind. Callbacks that may fire late go through
 * a weak handle, and the table's mutex is recursive because stopping or resetting something can
 * re-enter the manager on the same thread.
 */
#include "service/proxy/ZELClient.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "frame/ProcessState.h"
#include "log/Log.h"
#include "platform/Platform.h"
#include "platform/TimeSeam.h"
#include "service/MainService.h"
#include "service/proxy/ClientDrain.h"
#include "service/proxy/ProxyChannel.h"
#include "service/proxy/ZELProxySession.h"

namespace zel {
namespace {

// Bytes of a window to kbit/s: bytes * 8 / (15 s * 1024).
constexpr uint64_t kWindowBitsPerKbps = 15360;

// Matched as exact text, so other loopback forms such as ::1 are bypassed only if IsLocalAddress
// accepts them.
constexpr const char* kLoopbackText = "127.0.0.1";

void LogDisabled() { ZEL_INFO("zelproxy is disabled, init channel return fail."); }

// The key of a destination: the whole sockaddr_in6 for IPv6, else the
// sockaddr_in.
NetAddr ChannelKey(const sockaddr_storage& destination) {
    // Every family other than IPv6 is cut to the IPv4 length, so the caller must have rejected
    // other families first. The port is part of the copied record.
    NetAddr key;
    key.addrLen = destination.ss_family == platform::kFamilyInet6 ? kNetAddrLenV6 : kNetAddrLenV4;
    std::memcpy(&key.addr, &destination, static_cast<size_t>(key.addrLen));
    return key;
}

// Only the address part of the host's record is written.
void WriteAddress(const NetAddr& address, sockaddr_storage& out) {
    std::memcpy(&out, &address.addr, static_cast<size_t>(address.addrLen));
}

// Runs work on the loop and waits for it; what it throws is thrown here.
template <typename Work>
void AwaitInLoop(MainService& service, Work&& work) {
    // The lambda refers to locals of this frame, which is valid only because RunInLoop returns
    // after the work is done. Call it without channelsMutex held: work that takes the mutex on the
    // loop would wait for a caller that is itself waiting.
    std::exception_ptr thrown;
    service.RunInLoop([&] {
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

// alive_ owns only a small cell holding this pointer, not the manager, so a handler that locks it
// does not prolong the manager's life.
ZELClient::ZELClient(MainService& service)
    : service_(service), trafficTimer_(service.GetIoService()), alive_(boost::make_shared<ZELClient*>(this)) {}

ZELClient::~ZELClient() {
    // Dropping alive_ on the loop means it cannot vanish between a handler's lock() and its use of
    // the manager, as both run on that thread.
    service_.RunInLoop([this] {
        trafficTimer_.cancel();
        alive_.reset();
        StopDrains();
        Lock lock(channelsMutex);
        channels.clear();
    });
}

bool ZELClient::start() {
    service_.RunInLoop([this] {
        totalSendBytes_ = 0;
        totalRecvBytes_ = 0;
        totalSendKbps_ = 0;
        totalRecvKbps_ = 0;
        proxyServerPort_ = kDefaultProxyServerPort;
        ArmTrafficTimer();
    });
    return true;
}

// Runs on the host thread inside ZELClientClean with the global and frame
// locks held; the worker never takes those, so waiting for it is safe, and
// it is done before the worker is joined.
void ZELClient::stop() {
    service_.RunInLoop([this] {
        trafficTimer_.cancel();
        // Channels stop before drains, so a drain adopted while a channel is stopping is ended as
        // well.
        StopChannels();
        StopDrains();
    });
}

bool ZELClient::InitProxyChannel(const sockaddr_storage& destination, sockaddr_storage& local,
                                 ZELProxyChannelType type) {
    if (!LibraryRunning()) {
        LogDisabled();
        return false;
    }
    // Anything else would be tunnelled to 0.0.0.0, which is this host.
    if (destination.ss_family != platform::kFamilyInet && destination.ss_family != platform::kFamilyInet6) {
        ZEL_WARN("destAddr family %d is not an IP address, init channel return fail.", destination.ss_family);
        return false;
    }
    const NetAddr key = ChannelKey(destination);
    const std::string ip = NetAddrIP(key);
    // The host gets the same false for a bypass as for a failure; only the log tells them apart.
    // No false path writes to local.
    if (ip == kLoopbackText || IsLocalAddress(ip)) {
        ZEL_INFO("destAddr %s:%d is localhost or in lan addr, bypass zelproxy.", ip.c_str(), NetAddrPort(key));
        return false;
    }
    bool opened = false;
    AwaitInLoop(service_, [&] { opened = OpenChannel(key, local, type); });
    return opened;
}

bool ZELClient::OpenChannel(const NetAddr& key, sockaddr_storage& local, ZELProxyChannelType type) {
    // ZELClientStop or ZELClientClean may have come while this waited.
    if (!LibraryRunning()) {
        LogDisabled();
        return false;
    }
    Lock lock(channelsMutex);
    const ChannelTable::const_iterator found = channels.find(key);
    if (found != channels.end()) {
        // A filed channel keeps its listener and the type it was created with; the type passed in
        // this time is not applied.
        found->second->Reopened();
        WriteAddress(MakeNetAddr(found->second->LocalPort(), found->second->LocalIP()), local);
        return true;
    }
    const boost::shared_ptr<ProxyChannel> channel = boost::make_shared<ProxyChannel>(*this, type, key);
    // Port 0 lets the system pick a free port. Init takes the address by reference, and what it
    // leaves there is given to the host.
    NetAddr listening = MakeNetAddr(0, "0.0.0.0");
    if (!channel->Init(listening)) {
        ZEL_INFO("proxy init channel to %s:%u fail", NetAddrIP(key).c_str(), NetAddrPort(key));
        return false;
    }
    ZEL_INFO("proxy init channel(%s:%u--%s:%u) succ", NetAddrIP(listening).c_str(), NetAddrPort(listening),
             NetAddrIP(key).c_str(), NetAddrPort(key));
    WriteAddress(listening, local);
    // Filed only after Init has succeeded, so a failed listener leaves no entry and the next
    // request for this destination tries afresh.
    channels.emplace(key, channel);
    return true;
}

void ZELClient::RemoveChannel(const NetAddr& destination) {
    Lock lock(channelsMutex);
    const ChannelTable::const_iterator found = channels.find(destination);
    if (found == channels.end()) return;
    // This reference keeps the channel alive through Stop and the erase. Erasing by key rather
    // than by found stays valid even if Stop has already changed the table.
    const boost::shared_ptr<ProxyChannel> channel = found->second;
    ZEL_INFO("proxy channel(%s:%u--%s:%u) destroy", channel->LocalIP().c_str(), channel->LocalPort(),
             NetAddrIP(destination).c_str(), NetAddrPort(destination));
    channel->Stop();
    channels.erase(destination);
}

void ZELClient::RemoveSession(const NetAddr& destination, const boost::shared_ptr<ZELProxySession>& session) {
    Lock lock(channelsMutex);
    const ChannelTable::const_iterator found = channels.find(destination);
    if (found == channels.end()) return;
    const boost::shared_ptr<ProxyChannel> channel = found->second;
    channel->RemoveSession(session);
}

void ZELClient::AdoptDrain(const boost::shared_ptr<ClientDrain>& drain) {
    // Listed before Start, so an end reported from within Start still finds its entry. The handler
    // keeps a raw pointer just for comparison and so does not hold the drain alive.
    drains.push_back(drain);
    const boost::weak_ptr<ZELClient*> alive = alive_;
    ClientDrain* const adopted = drain.get();
    drain->Start([alive, adopted] {
        const boost::shared_ptr<ZELClient*> self = alive.lock();
        if (!self) return;
        ZELClient& manager = **self;
        manager.drains.remove_if([adopted](const boost::shared_ptr<ClientDrain>& held) { return held.get() == adopted; });
    });
}

void ZELClient::StopDrains() {
    std::list<boost::shared_ptr<ClientDrain>> stopping;
    // With the list emptied first, an end handler run by Stop searches the empty drains and cannot
    // disturb this walk.
    stopping.swap(drains);
    for (const boost::shared_ptr<ClientDrain>& drain : stopping) drain->Stop();
}

void ZELClient::ResetTcpToAccess(const std::string& ip, unsigned short port) {
    const boost::weak_ptr<ZELClient*> alive = alive_;
    // ip and port are captured by value because the caller has usually returned before the handler
    // runs.
    service_.GetIoService().post([alive, ip, port] {
        if (const boost::shared_ptr<ZELClient*> self = alive.lock()) (*self)->ResetChannelSessions(ip, port);
    });
}

void ZELClient::ResetChannelSessions(const std::string& ip, unsigned short port) {
    Lock lock(channelsMutex);
    boost::shared_ptr<ProxyChannel> match;
    for (const ChannelTable::value_type& entry : channels) {
        const NetAddr& destination = entry.second->DestAddr();
        // The address is compared as text, so ip must be spelled the way NetAddrIP writes it;
        // otherwise nothing is reset.
        if (NetAddrIP(destination) == ip && NetAddrPort(destination) == port) {
            match = entry.second;
            break;
        }
    }
    if (!match) return;
    // A session may leave the list during its own reset: walk a copy.
    for (const boost::shared_ptr<ZELProxySession>& session : match->Sessions()) session->ResetConnection();
}

std::string ZELClient::GetPublicIP(const NetAddr& destination, const std::string& clientIP,
                                   unsigned short clientPort) {
    // The sessions' addresses belong to the worker thread: ask there.
    std::string publicIP;
    AwaitInLoop(service_, [&] {
        Lock lock(channelsMutex);
        const ChannelTable::const_iterator found = channels.find(destination);
        // Without a channel for the destination the result stays an empty string.
        if (found != channels.end()) publicIP = found->second->GetSessionPublicIP(clientIP, clientPort);
    });
    return publicIP;
}

// Session counts are mirrored atomically by the channels, so hosts can ask
// without waiting for the loop.
unsigned int ZELClient::GetDetectSessionNum() {
    Lock lock(channelsMutex);
    unsigned int sessions = 0;
    for (const ChannelTable::value_type& entry : channels) {
        if (entry.second->ChannelType() == ZELProxyChannelDetect) sessions += entry.second->SessionCount();
    }
    return sessions;
}

void ZELClient::StopChannels() {
    Lock lock(channelsMutex);
    // Walking a copy keeps the iteration valid, and each channel alive, should Stop remove entries
    // from the table.
    const ChannelTable stopping = channels;
    for (const ChannelTable::value_type& entry : stopping) entry.second->Stop();
    channels.clear();
}

void ZELClient::ReportChannelTraffic() {
    Lock lock(channelsMutex);
    // This walks the live table, so ReportTraffic must not remove channels.
    for (const ChannelTable::value_type& entry : channels) entry.second->ReportTraffic();
}

void ZELClient::NoteLocalReceived() {
    // exchange returns the old value, so when several threads arrive together just one sees 0 and
    // logs.
    if (localReceived_.exchange(1) == 0) ZEL_INFO("zelproxy local packet received.");
}

uint32_t ZELClient::WindowKbps(uint64_t bytes) {
    // One kbit/s is 1920 bytes per window: 614400 bytes give 4915200 / 15360 = 320. The cap below
    // keeps a larger result from losing its high bits in the cast.
    const uint64_t kbps = bytes * 8 / kWindowBitsPerKbps;
    return static_cast<uint32_t>(std::min<uint64_t>(kbps, std::numeric_limits<uint32_t>::max()));
}

void ZELClient::ArmTrafficTimer() {
    const boost::weak_ptr<ZELClient*> alive = alive_;
    // Setting a new expiry cancels a wait still pending, so one window runs at a time.
    trafficTimer_.expires_from_now(TimeSeam::Duration(kTrafficWindowMs));
    trafficTimer_.async_wait([alive](const boost::system::error_code& error) {
        if (const boost::shared_ptr<ZELClient*> self = alive.lock()) (*self)->OnTrafficTimer(error);
    });
}

void ZELClient::OnTrafficTimer(const boost::system::error_code& error) {
    // Returning here without arming again is what ends the chain of windows.
    if (error) return;  // cancelled
    ReportChannelTraffic();
    // The rates must be taken before the byte counts are cleared for the next window.
    totalSendKbps_ = WindowKbps(totalSendBytes_);
    totalRecvKbps_ = WindowKbps(totalRecvBytes_);
    totalSendBytes_ = 0;
    totalRecvBytes_ = 0;
    // Strictly above the threshold: 614400 bytes in one direction make exactly 320 and stay quiet,
    // 616320 make 321 and warn.
    if (totalSendKbps_ > kTotalKbpsThreshold || totalRecvKbps_ > kTotalKbpsThreshold)
        ZEL_WARN("proxy total traffic send: %u kbps, recv: %u kbps", totalSendKbps_, totalRecvKbps_);
    ArmTrafficTimer();
}

}  // namespace zel
