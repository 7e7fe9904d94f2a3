#pragma once

#include <string>

#include "Endpoint.h"
#include "zelclient.h"

namespace zelforward {

// A proxy as curl users write it: [SCHEME://][USER[:PASSWORD]@]HOST[:PORT][/].
// The password is only noticed, never kept: passwords come from a file or
// an environment variable.
struct ProxyUrl {
    std::string scheme;  // lower case: http, socks5, socks5h, socks4, socks4a
    ZELNetworkProxyType type = ZELNetworkProxyNone;
    HostPort endpoint;
    std::string user;  // percent-decoded
    bool hadPassword = false;
    // socks5h and socks4a: the proxy, not zel-forward, resolves a tunnel
    // server given by name.
    bool proxyResolves = false;
};

// curl's port for a proxy URL without one, whatever the scheme.
constexpr unsigned kDefaultProxyPort = 1080;

// Reads text; false with a reason that never quotes a password.
bool ParseProxyUrl(const std::string& text, ProxyUrl& out, std::string& error);

// SCHEME://[USER@]HOST:PORT for log lines (IPv6 in brackets); no password.
std::string ProxyUrlText(const ProxyUrl& proxy);

// "HTTP", "SOCKS5" or "SOCKS4", for lines a person reads.
const char* ProxyKindName(const ProxyUrl& proxy);

}  // namespace zelforward
