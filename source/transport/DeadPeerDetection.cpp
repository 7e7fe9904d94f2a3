#include "transport/DeadPeerDetection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>

#include <boost/asio/detail/socket_option.hpp>

namespace zel {
namespace {

using KeepIdle = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
using KeepCount = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
using UserTimeout = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>;

// The first probe after a third of the bound, then one every sixth: a lost
// probe or two still leaves probes inside the bound.
constexpr uint32_t kIdleShare = 3;
constexpr uint32_t kIntervalShare = 6;
constexpr uint32_t kMaxProbes = 127;

int AsOption(uint32_t value) { return static_cast<int>(value); }

}  // namespace

DeadPeerDetection::DeadPeerDetection(uint32_t boundSeconds)
    : boundSeconds_(std::min(boundSeconds, kMaxBoundSeconds)) {}

uint32_t DeadPeerDetection::IdleSeconds() const { return std::max<uint32_t>(1, boundSeconds_ / kIdleShare); }

uint32_t DeadPeerDetection::IntervalSeconds() const {
    return std::max<uint32_t>(1, boundSeconds_ / kIntervalShare);
}

uint32_t DeadPeerDetection::ProbeCount() const {
    const uint32_t idle = IdleSeconds();
    const uint32_t probing = boundSeconds_ > idle ? boundSeconds_ - idle : 0;
    const uint32_t interval = IntervalSeconds();
    return std::clamp<uint32_t>((probing + interval - 1) / interval, 1, kMaxProbes);
}

uint32_t DeadPeerDetection::UserTimeoutMs() const { return boundSeconds_ * 1000; }

void DeadPeerDetection::Apply(boost::asio::ip::tcp::socket& socket, boost::system::error_code& error) const {
    error.clear();
    if (!Enabled()) return;
    socket.set_option(boost::asio::socket_base::keep_alive(true), error);
    if (!error) socket.set_option(KeepIdle(AsOption(IdleSeconds())), error);
    if (!error) socket.set_option(KeepInterval(AsOption(IntervalSeconds())), error);
    if (!error) socket.set_option(KeepCount(AsOption(ProbeCount())), error);
    // With it set, the kernel also ends a probed idle connection once the
    // peer has been silent this long, so both cases share the one bound.
    if (!error) socket.set_option(UserTimeout(AsOption(UserTimeoutMs())), error);
}

}  // namespace zel
