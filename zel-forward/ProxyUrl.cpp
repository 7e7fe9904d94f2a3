/*
 * Turns the text of a proxy URL into its scheme, type, endpoint and user name, and back into text
 * for logs. ParseProxyUrl cuts the text at "://" and at the last '@', then hands the pieces to
 * helpers for scheme, user and host. Before these checks it builds a masked copy of the URL, which
 * the error messages quote in place of the input. The result is assembled in a local object, so a
 * failed parse leaves the caller's ProxyUrl unchanged.
 */
#include "ProxyUrl.h"

#include <strings.h>

#include <cctype>

namespace zelforward {
namespace {

struct SchemeEntry {
    const char* scheme;
    ZELNetworkProxyType type;
    bool proxyResolves;
};

// The library lets a SOCKS5 proxy resolve a tunnel server given by name and
// speaks SOCKS4a to a SOCKS4 proxy, so each pair maps to one proxy type.
constexpr SchemeEntry kSchemes[] = {
    {"http", ZELNetworkProxyHttp, false},    {"socks5", ZELNetworkProxySock5, false},
    {"socks5h", ZELNetworkProxySock5, true}, {"socks4", ZELNetworkProxySock4, false},
    {"socks4a", ZELNetworkProxySock4, true},
};

constexpr const char* kSchemeSeparator = "://";
constexpr const char* kHiddenPassword = "****";

// Returns 0 to 15, or -1 when c is no hex digit, which PercentDecode takes as a broken escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// %XX escapes of a URL's user part; false on a broken escape or a NUL.
bool PercentDecode(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two characters after the '%': "%41" gives 4 and 1, thus 65 or 'A', while
        // "%4" at the end fails the bound and is refused.
        const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = high < 0 ? -1 : HexValue(text[i + 2]);
        if (low < 0 || (high == 0 && low == 0)) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// The URL as it may be quoted in an error: a password replaced.
std::string Shown(const std::string& text, size_t userStart, size_t at) {
    if (at == std::string::npos) return text;
    // For "bob:pw@host:80" the colon is at 3 and at is 6, which gives "bob:****@host:80". A colon
    // beyond at belongs to the port, so there is no password to hide.
    const size_t colon = text.find(':', userStart);
    if (colon == std::string::npos || colon > at) return text;
    return text.substr(0, colon + 1) + kHiddenPassword + text.substr(at);
}

bool ParseScheme(const std::string& scheme, const std::string& shown, ProxyUrl& out, std::string& error) {
    for (const SchemeEntry& entry : kSchemes) {
        // Case is ignored, but the table's lower-case spelling is stored, so SOCKS5H comes out as
        // socks5h.
        if (::strcasecmp(scheme.c_str(), entry.scheme) == 0) {
            out.scheme = entry.scheme;
            out.type = entry.type;
            out.proxyResolves = entry.proxyResolves;
            return true;
        }
    }
    if (::strcasecmp(scheme.c_str(), "https") == 0) {
        error =
            "'" + shown + "': TLS to the proxy (https://) is not supported; most proxies take http:// for HTTPS too";
    } else {
        error = "'" + shown + "': unknown proxy scheme '" + scheme + "' (use http, socks5, socks5h, socks4a or socks4)";
    }
    return false;
}

bool ParseHost(const std::string& text, const std::string& shown, HostPort& out, std::string& error) {
    const std::string bracketsNeeded = "'" + shown + "': an IPv6 proxy address goes in brackets, [ADDRESS]:PORT";
    std::string host = text;
    std::string rest;  // ":PORT" or nothing
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            error = bracketsNeeded;
            return false;
        }
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else if (text.find(':') != std::string::npos) {
        host = text.substr(0, text.find(':'));
        rest = text.substr(text.find(':'));
    }
    // A second colon means an IPv6 address without brackets. This runs before the empty-host test
    // so that "::1", cut into an empty host and "::1", gets the hint about brackets.
    if (rest.find(':', 1) != std::string::npos || (!rest.empty() && rest[0] != ':')) {
        error = bracketsNeeded;
        return false;
    }
    if (host.empty()) {
        error = "'" + shown + "' has no proxy host";
        return false;
    }
    out.host = host;
    // The default stands unless a port follows the host.
    out.port = kDefaultProxyPort;
    if (!rest.empty() && !ParsePort(rest.substr(1), false, out.port)) {
        error = "'" + shown + "' has no valid port (1-65535)";
        return false;
    }
    return true;
}

}  // namespace

bool ParseProxyUrl(const std::string& text, ProxyUrl& out, std::string& error) {
    const size_t separator = text.find(kSchemeSeparator);
    const size_t authorityStart = separator == std::string::npos ? 0 : separator + std::string(kSchemeSeparator).size();
    // The last '@' ends the user part: an unencoded '@' or '/' in a password
    // must not spill it into the host or an error line.
    const size_t at = text.rfind('@');
    const size_t userEnd = at != std::string::npos && at >= authorityStart ? at : std::string::npos;
    const std::string shown = Shown(text, authorityStart, userEnd);
    ProxyUrl proxy;
    if (!ParseScheme(separator == std::string::npos ? "http" : text.substr(0, separator), shown, proxy, error)) {
        return false;
    }
    std::string hostPart = text.substr(userEnd == std::string::npos ? authorityStart : userEnd + 1);
    if (userEnd != std::string::npos) {
        const std::string userInfo = text.substr(authorityStart, userEnd - authorityStart);
        // The first colon ends the user name, and the rest is dropped after noting that it was
        // there. For "bob:p@ss@host" the user is bob and the host part is host.
        const size_t colon = userInfo.find(':');
        proxy.hadPassword = colon != std::string::npos;
        if (!PercentDecode(userInfo.substr(0, colon), proxy.user)) {
            error = "'" + shown + "': the user name has a broken %XX escape";
            return false;
        }
    }
    // One trailing slash is tolerated; a slash left after that starts a path and is refused.
    if (!hostPart.empty() && hostPart.back() == '/') hostPart.pop_back();
    if (hostPart.find('/') != std::string::npos) {
        error = "'" + shown + "': a proxy URL has no path";
        return false;
    }
    if (!ParseHost(hostPart, shown, proxy.endpoint, error)) {
        return false;
    }
    out = proxy;
    return true;
}

std::string ProxyUrlText(const ProxyUrl& proxy) {
    const std::string& host = proxy.endpoint.host;
    // A host holding a colon is taken as an IPv6 address; ::1 with port 1080 is shown as
    // [::1]:1080, keeping the port apart.
    const std::string shownHost = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return proxy.scheme + kSchemeSeparator + (proxy.user.empty() ? "" : proxy.user + "@") + shownHost + ":" +
           std::to_string(proxy.endpoint.port);
}

const char* ProxyKindName(const ProxyUrl& proxy) {
    switch (proxy.type) {
        case ZELNetworkProxyHttp:
            return "HTTP";
        case ZELNetworkProxySock5:
            return "SOCKS5";
        case ZELNetworkProxySock4:
            return "SOCKS4";
        // ZELNetworkProxyNone, the value of a ProxyUrl not yet parsed, ends here.
        default:
            return "no";
    }
}

}  // namespace zelforward
