#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ProxyUrl.h"

namespace zelforward {

// The value of an environment variable; "" when unset.
using EnvironmentLookup = std::function<std::string(const std::string& name)>;

// Which proxy the tunnel connections take, and why.
struct ProxyChoice {
    bool use = false;
    ProxyUrl proxy;
    std::string source;  // "--proxy", "--http-proxy" or the variable's name; "" when none was named
    std::string reason;  // why none is used: "no proxy: ..."
    std::vector<std::string> warnings;
};

// The log line: "proxy URL from SOURCE" or the reason none is used.
std::string ProxyChoiceLine(const ProxyChoice& choice);

// The proxy the environment names for a tunnel server host: https_proxy,
// HTTPS_PROXY, all_proxy, ALL_PROXY, the first one set; none when
// no_proxy (or NO_PROXY) excludes the host. A value without a scheme is an
// HTTP proxy; its password is ignored with a warning. False with a reason
// when the value is no proxy URL.
bool ChooseProxyFromEnvironment(const std::string& serverHost, const EnvironmentLookup& environment, ProxyChoice& out,
                                std::string& error);

}  // namespace zelforward
