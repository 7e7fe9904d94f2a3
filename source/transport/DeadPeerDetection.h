#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace zel {

// Finds a peer that went away without a word (a NAT or firewall that forgot
// the connection, a pulled cable, a sleeping laptop) within a bound, with the
// kernel's own means: keepalive probes on an idle connection, and
// TCP_USER_TIMEOUT on one whose sent bytes stay unacknowledged. Either way
// the socket then fails (ETIMEDOUT, or the soft error the kernel last saw,
// such as ENETUNREACH) and the connection takes its ordinary error path.
// With bytes unacknowledged the kernel counts the bound from the first
// retransmission, one retransmission timeout after the send. Nothing is needed from the peer, and the process keeps no
// timer and is never woken for it.
class DeadPeerDetection {
public:
    // The bound when none is configured; 0 switches detection off.
    static constexpr uint32_t kDefaultBoundSeconds = 30;
    // The largest bound accepted (the keepalive options stop at 32767 s).
    static constexpr uint32_t kMaxBoundSeconds = 86400;

    explicit DeadPeerDetection(uint32_t boundSeconds);

    bool Enabled() const { return boundSeconds_ != 0; }
    // Silence before the first probe, the gap between probes, and probes
    // before the kernel gives up: together the bound.
    uint32_t IdleSeconds() const;
    uint32_t IntervalSeconds() const;
    uint32_t ProbeCount() const;
    // How long sent bytes may stay unacknowledged.
    uint32_t UserTimeoutMs() const;

    // Sets the options on an open socket (nothing when off); error holds the
    // first option the system refused.
    void Apply(boost::asio::ip::tcp::socket& socket, boost::system::error_code& error) const;

private:
    uint32_t boundSeconds_;
};

}  // namespace zel
