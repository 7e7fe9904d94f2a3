// Network proxy and tunnel server settings. None needs ZELClientInit first.
#include "frame/Config.h"
#include "log/FunctionTrace.h"
#include "log/HostSlot.h"
#include "log/Log.h"
#include "log/LogUtil.h"
#include "zelclient.h"

using zel::Config;
using zel::HostSlot;

namespace {

// The password never reaches a log, not even its length.
constexpr const char* kPasswordMask = "******";

// Builds the trace text for a proxy. The enum and the port are cast to the exact types that %d and
// %u expect, and strings go in as C strings.
std::string ProxyDetail(const ZELNetworkProxyConfig& proxy) {
    return zel::FormatString("type:%d, servIP:%s, servPort:%u, userName:%s, password:%s", static_cast<int>(proxy.type),
                             proxy.servIP.c_str(), static_cast<unsigned>(proxy.servPort), proxy.userName.c_str(),
                             kPasswordMask);
}

// A seconds setting of the parameter text: absent, the default; unreadable,
// the default with a warning; set, logged as "SetTunnelParams <logName>:S".
uint32_t SecondsSetting(const std::string& params, const char* name, const char* logName, uint32_t defaultSeconds,
                        uint32_t maxSeconds) {
    // Starts at the default because ParseSeconds leaves it untouched unless it returns kSet; the
    // absent and invalid cases then need no assignment of their own.
    uint32_t seconds = defaultSeconds;
    switch (Config::ParseSeconds(params, name, maxSeconds, seconds)) {
        case Config::Setting::kAbsent:
            break;
        case Config::Setting::kSet:
            ZEL_INFO("SetTunnelParams %s:%u", logName, static_cast<unsigned>(seconds));
            break;
        case Config::Setting::kInvalid:
            // Names the setting by name, the word as it must appear in the text, where the success
            // line uses logName. Here seconds still holds the default, so it can be printed as the
            // value in use.
            ZEL_WARN("SetTunnelParams %s needs seconds 0-%u; using the default %u", name,
                     static_cast<unsigned>(maxSeconds), static_cast<unsigned>(seconds));
            break;
    }
    return seconds;
}

}  // namespace

void ZELClientSetNetworkProxyCfg(const ZELNetworkProxyConfig* config) {
    // When this check is true the call ends before anything is traced or stored, and the previous
    // proxy stays in force. The other two setters start the same way; the getters have no such
    // check.
    if (HostSlot::InsideHostCode()) return;
    // A null config is traced without detail and leaves the stored proxy alone; it does not reset
    // it.
    if (config == nullptr) {
        zel::FunctionTrace trace("ZELClientSetNetworkProxyCfg", nullptr);
        return;
    }
    // Declared before trace and therefore destroyed after it, so the character pointer passed to
    // trace stays valid for as long as trace lives. The order of these two lines must be kept,
    // here and in the setters below.
    const std::string detail = ProxyDetail(*config);
    zel::FunctionTrace trace("ZELClientSetNetworkProxyCfg", detail.c_str());
    Config::Instance().SetProxy(*config);
}

ZELNetworkProxyConfig& ZELClientGetNetworkProxyCfg() { return Config::Instance().StoredProxy(); }

ZELNetworkProxyType ZELClientGetCurrentNetworkProxyType() { return Config::Instance().ProxyType(); }

std::string ZELClientGetNetworkProxyTypeName(ZELNetworkProxyType type) { return Config::ProxyTypeName(type); }

void ZELClientSetTunnelServerIP(const std::string& ip) {
    if (HostSlot::InsideHostCode()) return;
    const std::string detail = zel::FormatString("serverip: %s", ip.c_str());
    zel::FunctionTrace trace("ZELClientSetTunnelServerIP", detail.c_str());
    Config::Instance().SetTunnelServerIP(ip);
}

std::string& ZELClientGetTunnelServerIP() { return Config::Instance().StoredTunnelServerIP(); }

void ZELClientSetTunnelParams(const std::string& params) {
    if (HostSlot::InsideHostCode()) return;
    const std::string detail = zel::FormatString("paramStr:%s", params.c_str());
    zel::FunctionTrace trace("ZELClientSetTunnelParams", detail.c_str());
    // A missing port parses as 0 and is stored as such, so a text with only "zelport=8000" sets
    // the server port to 8000 and the other port to 0, whatever was there before.
    const uint16_t serverPort = Config::ParsePort(params, Config::kServerPortName);
    const uint16_t udtPort = Config::ParsePort(params, Config::kUdtPortName);
    Config::Instance().SetTunnelPorts(serverPort, udtPort);
    ZEL_INFO("SetTunnelParams ZelPort:%u, udtPort:%u", static_cast<unsigned>(serverPort),
             static_cast<unsigned>(udtPort));
    Config& config = Config::Instance();
    // The seconds settings are replaced on each call as well: a text that leaves one out brings
    // back its default, not the value of an earlier call.
    config.SetDeadPeerBound(SecondsSetting(params, Config::kDeadPeerName, "deadPeer",
                                           zel::DeadPeerDetection::kDefaultBoundSeconds,
                                           zel::DeadPeerDetection::kMaxBoundSeconds));
    // "idle=0" is a set value and turns the limit off, which differs from leaving idle out.
    config.SetSessionIdleLimit(SecondsSetting(params, Config::kIdleLimitName, "idle",
                                              zel::IdleRule::kDefaultSessionLimitSeconds,
                                              zel::IdleRule::kMaxSessionLimitSeconds));
}

// Gives 0 until a port has been stored, and again after a parameter text without one.
unsigned short ZELClientGetTunnelServerPort() { return Config::Instance().TunnelServerPort(); }

unsigned short ZELClientGetTunnelUdtPort() { return Config::Instance().TunnelUdtPort(); }
