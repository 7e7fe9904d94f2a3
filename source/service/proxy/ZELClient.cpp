#include "service/proxy/ZELClient.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "log/Log.h"
#include "platform/TimeSeam.h"
#include "service/MainService.h"

namespace zel {
namespace {

// Bytes of a window to kbit/s: bytes * 8 / (15 s * 1024).
constexpr uint64_t kWindowBitsPerKbps = 15360;

}  // namespace

ZELClient::ZELClient(MainService& service)
    : service_(service), trafficTimer_(service.GetIoService()), alive_(boost::make_shared<ZELClient*>(this)) {}

ZELClient::~ZELClient() {
    service_.RunInLoop([this] {
        trafficTimer_.cancel();
        alive_.reset();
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

void ZELClient::stop() {
    service_.RunInLoop([this] { trafficTimer_.cancel(); });
}

void ZELClient::NoteLocalReceived() {
    if (localReceived_.exchange(1) == 0) ZEL_INFO("zelproxy local packet received.");
}

uint32_t ZELClient::WindowKbps(uint32_t bytes) {
    return static_cast<uint32_t>(static_cast<uint64_t>(bytes) * 8 / kWindowBitsPerKbps);
}

void ZELClient::ArmTrafficTimer() {
    const boost::weak_ptr<ZELClient*> alive = alive_;
    trafficTimer_.expires_from_now(TimeSeam::Duration(kTrafficWindowMs));
    trafficTimer_.async_wait([alive](const boost::system::error_code& error) {
        if (const boost::shared_ptr<ZELClient*> self = alive.lock()) (*self)->OnTrafficTimer(error);
    });
}

void ZELClient::OnTrafficTimer(const boost::system::error_code& error) {
    if (error) return;  // cancelled
    totalSendKbps_ = WindowKbps(totalSendBytes_);
    totalRecvKbps_ = WindowKbps(totalRecvBytes_);
    totalSendBytes_ = 0;
    totalRecvBytes_ = 0;
    if (totalSendKbps_ > kTotalKbpsThreshold || totalRecvKbps_ > kTotalKbpsThreshold)
        ZEL_WARN("proxy total traffic send: %u kbps, recv: %u kbps", totalSendKbps_, totalRecvKbps_);
    ArmTrafficTimer();
}

}  // namespace zel
