/*
 * Keeps the tunnel and proxy settings behind one mutex and picks numbers out of a parameter text.
 * Setters and locking getters hold the mutex for a single assignment or copy, so no call here does
 * other work under it. The parsers are static and touch no stored setting: the caller parses first
 * and then passes the result to a setter.
 */
#include "frame/Config.h"

#include <cctype>
#include <sstream>

namespace zel {
namespace {

using Lock = std::lock_guard<std::mutex>;

// The cast matters because isalnum is undefined for negative values, which a plain char above 127
// can have.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Where name=... starts as a word of its own, or npos.
size_t FindSetting(const std::string& params, const std::string& name) {
    // A rejected match moves the search on by one character. With name "idle", the text
    // "xidle=5&idle=9" fails at index 1, where x precedes the name, and matches at index 8.
    for (size_t at = params.find(name); at != std::string::npos; at = params.find(name, at + 1)) {
        const size_t end = at + name.size();
        const bool wordStart = at == 0 || !IsWordChar(params[at - 1]);
        if (wordStart && end < params.size() && params[end] == '=') return at;
    }
    return std::string::npos;
}

}  // namespace

Config& Config::Instance() {
    static Config config;
    return config;
}

void Config::SetProxy(const ZELNetworkProxyConfig& proxy) {
    Lock lock(mutex_);
    proxy_ = proxy;
}

ZELNetworkProxyConfig Config::Proxy() const {
    Lock lock(mutex_);
    // The copy is made before the lock is released, so a concurrent SetProxy cannot mix old and
    // new fields in it.
    return proxy_;
}

// Changes the type alone; the stored server and credentials stay as they are.
void Config::SetProxyType(ZELNetworkProxyType type) {
    Lock lock(mutex_);
    proxy_.type = type;
}

ZELNetworkProxyType Config::ProxyType() const {
    Lock lock(mutex_);
    return proxy_.type;
}

void Config::SetTunnelServerIP(const std::string& ip) {
    Lock lock(mutex_);
    tunnelServerIP_ = ip;
}

std::string Config::TunnelServerIP() const {
    Lock lock(mutex_);
    return tunnelServerIP_;
}

void Config::SetTunnelPorts(uint16_t serverPort, uint16_t udtPort) {
    Lock lock(mutex_);
    tunnelServerPort_ = serverPort;
    tunnelUdtPort_ = udtPort;
}

uint16_t Config::TunnelServerPort() const {
    Lock lock(mutex_);
    return tunnelServerPort_;
}

uint16_t Config::TunnelUdtPort() const {
    Lock lock(mutex_);
    return tunnelUdtPort_;
}

void Config::SetDeadPeerBound(uint32_t seconds) {
    Lock lock(mutex_);
    deadPeerBound_ = seconds;
}

uint32_t Config::DeadPeerBound() const {
    Lock lock(mutex_);
    return deadPeerBound_;
}

void Config::SetSessionIdleLimit(uint32_t seconds) {
    Lock lock(mutex_);
    sessionIdleLimit_ = seconds;
}

uint32_t Config::SessionIdleLimit() const {
    Lock lock(mutex_);
    return sessionIdleLimit_;
}

uint16_t Config::ParsePort(const std::string& params, const std::string& name) {
    const size_t at = params.find(name);
    if (at == std::string::npos) return 0;
    // Room for the name, the "=" and at least one character of value.
    if (params.size() - at < name.size() + 2) return 0;
    const size_t equals = at + name.size();
    if (params[equals] != '=') return 0;
    std::istringstream value(params.substr(equals + 1));
    int number = 0;
    value >> number;  // no digits leaves 0; out of range saturates, as a stream does
    // 70000 comes out as 4464, and -1 as 65535.
    return static_cast<uint16_t>(number);
}

Config::Setting Config::ParseSeconds(const std::string& params, const std::string& name, uint32_t max,
                                     uint32_t& seconds) {
    const size_t at = FindSetting(params, name);
    if (at == std::string::npos) return Setting::kAbsent;
    const size_t digits = at + name.size() + 1;
    size_t end = digits;
    uint64_t value = 0;
    for (; end < params.size() && std::isdigit(static_cast<unsigned char>(params[end])) != 0; ++end) {
        value = value * 10 + static_cast<uint64_t>(params[end] - '0');
        // Testing after each digit also rules out overflow: value is at most max before the next
        // digit, and ten times a 32-bit number plus nine fits easily in 64 bits.
        if (value > max) return Setting::kInvalid;
    }
    // "idle=" and "idle=-5" hold no digits and "idle=30s" runs into a letter, so all three are
    // invalid; "idle=30&" is accepted.
    if (end == digits || (end < params.size() && IsWordChar(params[end]))) return Setting::kInvalid;
    // The output is written only on success, so a default the caller put there survives the other
    // two results.
    seconds = static_cast<uint32_t>(value);
    return Setting::kSet;
}

const char* Config::ProxyTypeName(ZELNetworkProxyType type) {
    switch (type) {
        case ZELNetworkProxyHttp: return "HTTP";
        case ZELNetworkProxySock4: return "SOCK4";
        case ZELNetworkProxySock5: return "SOCK5";
        // ZELNetworkProxyNone ends up here too, as does a value outside the enum.
        default: return "unkown";
    }
}

}  // namespace zel
