#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/deadline_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "frame/GlobalModule.h"

namespace zel {

class MainService;

// The proxy manager: the module behind the channel exports. It totals the
// traffic of all channels and reports it every 15 seconds.
//
// Threads: the traffic totals and the timer belong to the worker thread;
// host threads reach the timer only through MainService::RunInLoop.
// localReceived and proxyServerPort are read and written from any thread.
class ZELClient : public GlobalModule {
public:
    explicit ZELClient(MainService& service);
    ~ZELClient() override;

    ZELClient(const ZELClient&) = delete;
    ZELClient& operator=(const ZELClient&) = delete;

    // Clears the totals, sets the default tunnel port and arms the timer.
    bool start() override;
    // Cancels the timer.
    void stop() override;

    // Default tunnel server port: 0 until start, then 443.
    unsigned short ProxyServerPort() const { return static_cast<unsigned short>(proxyServerPort_.load()); }

    // Whether data from any local client arrived since the last clear.
    int LocalReceived() const { return localReceived_.load(); }
    void ClearLocalReceived() { localReceived_ = 0; }
    // Called for every block from a local client; logs the first one after
    // each clear.
    void NoteLocalReceived();

    // Worker thread: traffic of one block towards / from a tunnel server,
    // 40 bytes of overhead included by the caller.
    void AddSendBytes(uint32_t bytes) { totalSendBytes_ += bytes; }
    void AddRecvBytes(uint32_t bytes) { totalRecvBytes_ += bytes; }
    // Worker thread: the rates of the last finished window.
    uint32_t TotalSendKbps() const { return totalSendKbps_; }
    uint32_t TotalRecvKbps() const { return totalRecvKbps_; }

    // Worker thread: end of a traffic window (the timer's handler).
    void OnTrafficTimer(const boost::system::error_code& error);

    // Rate in kbit/s of the bytes of one window, rounded down; 64-bit so a
    // busy window cannot wrap.
    static uint32_t WindowKbps(uint32_t bytes);

    static constexpr uint32_t kTrafficWindowMs = 15000;
    static constexpr uint32_t kTotalKbpsThreshold = 320;
    static constexpr unsigned short kDefaultProxyServerPort = 443;

private:
    void ArmTrafficTimer();

    MainService& service_;
    uint32_t totalSendBytes_ = 0;
    uint32_t totalRecvBytes_ = 0;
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
