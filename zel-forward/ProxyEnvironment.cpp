/*
 * Picks the tunnel's proxy from environment variables and records why it was or was not taken. The
 * first variable with a value supplies the URL, which is parsed before the exclusion list is
 * looked at, so a malformed value is an error even for an excluded host. The resulting choice
 * carries what the log line needs.
 */
#include "ProxyEnvironment.h"

#include "NoProxyList.h"

namespace zelforward {
namespace {

// Lower case before upper case in each pair, as curl reads them. Plain
// http_proxy is left out: curl does not use it for TLS, and the tunnel is
// no plain HTTP either.
constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
constexpr const char* kNoProxyVariables[] = {"no_proxy", "NO_PROXY"};

// Returns the name that supplied value, or "" with value empty; a variable set to the empty string
// counts as unset and the next name is tried.
template <size_t N>
std::string FirstSet(const char* const (&names)[N], const EnvironmentLookup& environment, std::string& value) {
    for (const char* name : names) {
        value = environment(name);
        if (!value.empty()) return name;
    }
    return "";
}

}  // namespace

bool ChooseProxyFromEnvironment(const std::string& serverHost, const EnvironmentLookup& environment, ProxyChoice& out,
                                std::string& error) {
    // Built aside and copied at the successful exits, so out is untouched when parsing fails.
    ProxyChoice choice;
    std::string value;
    choice.source = FirstSet(kProxyVariables, environment, value);
    if (choice.source.empty()) {
        choice.reason = "no proxy: none set";
        out = choice;
        return true;
    }
    if (!ParseProxyUrl(value, choice.proxy, error)) {
        error = choice.source + ": " + error;
        return false;
    }
    if (choice.proxy.hadPassword) {
        choice.warnings.push_back("ignoring the password in " + choice.source +
                                  ": passwords come only from --proxy-password-file or --proxy-password-env");
    }
    std::string list;
    const std::string listName = FirstSet(kNoProxyVariables, environment, list);
    std::string entry;
    if (!listName.empty() && NoProxyList(list).Matches(serverHost, entry)) {
        choice.reason = "no proxy: tunnel server " + serverHost + " matches " + listName + " entry " + entry + " (" +
                        choice.source + " not used)";
    } else {
        choice.use = true;
    }
    out = choice;
    return true;
}

std::string ProxyChoiceLine(const ProxyChoice& choice) {
    return choice.use ? "proxy " + ProxyUrlText(choice.proxy) + " from " + choice.source : choice.reason;
}

}  // namespace zelforward
