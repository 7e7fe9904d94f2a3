#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "service/proxy/IdleRule.h"
#include "transport/DeadPeerDetection.h"
#include "zelclient.h"

namespace zel {

// The network proxy and tunnel server settings the host configures. Host
// threads write them while the worker thread reads them, so every access
// takes the one lock briefly and readers get copies.
class Config {
public:
    static Config& Instance();

    void SetProxy(const ZELNetworkProxyConfig& proxy);
    ZELNetworkProxyConfig Proxy() const;
    void SetProxyType(ZELNetworkProxyType type);
    ZELNetworkProxyType ProxyType() const;

    void SetTunnelServerIP(const std::string& ip);
    std::string TunnelServerIP() const;

    void SetTunnelPorts(uint16_t serverPort, uint16_t udtPort);
    uint16_t TunnelServerPort() const;
    uint16_t TunnelUdtPort() const;

    // Seconds within which a tunnel connection to a silently vanished peer
    // fails; 0: not detected.
    void SetDeadPeerBound(uint32_t seconds);
    uint32_t DeadPeerBound() const;

    // Seconds without data after which the channel closes a session; 0: never.
    void SetSessionIdleLimit(uint32_t seconds);
    uint32_t SessionIdleLimit() const;

    // The stored values themselves, for the two exports whose signatures hand
    // out references. Library code reads the copies above instead.
    ZELNetworkProxyConfig& StoredProxy() { return proxy_; }
    std::string& StoredTunnelServerIP() { return tunnelServerIP_; }

    // The two ports of a tunnel parameter text ("zelport", "rdtport").
    static constexpr const char* kServerPortName = "zelport";
    static constexpr const char* kUdtPortName = "rdtport";
    // The port written as name=N (0 when absent): first occurrence of name only, "=" right
    // after it, N read like an input stream reads an int, low 16 bits kept.
    static uint16_t ParsePort(const std::string& params, const std::string& name);

    // Settings added to the parameter text after the two ports, read
    // strictly: name=N where the name stands as a word of its own (its first
    // such occurrence) and N is decimal digits up to max, ended by the text's
    // end or by a character that is no letter or digit.
    static constexpr const char* kDeadPeerName = "deadpeer";
    static constexpr const char* kIdleLimitName = "idle";
    enum class Setting { kAbsent, kSet, kInvalid };
    static Setting ParseSeconds(const std::string& params, const std::string& name, uint32_t max, uint32_t& seconds);

    static const char* ProxyTypeName(ZELNetworkProxyType type);

private:
    Config() = default;

    mutable std::mutex mutex_;
    ZELNetworkProxyConfig proxy_{ZELNetworkProxyNone, std::string(), 0, std::string(), std::string()};
    std::string tunnelServerIP_;
    uint16_t tunnelServerPort_ = 0;
    uint16_t tunnelUdtPort_ = 0;
    uint32_t deadPeerBound_ = DeadPeerDetection::kDefaultBoundSeconds;
    uint32_t sessionIdleLimit_ = IdleRule::kDefaultSessionLimitSeconds;
};

}  // namespace zel
