#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ForwardOptions.h"
#include "NoProxyList.h"
#include "ProxyEnvironment.h"

namespace zelforward {
namespace {

using Environment = std::map<std::string, std::string>;

EnvironmentLookup LookupIn(const Environment& environment) {
    return [environment](const std::string& name) {
        const auto found = environment.find(name);
        return found == environment.end() ? std::string() : found->second;
    };
}

ParseResult ParseWith(const Environment& environment, std::vector<const char*> flags,
                      const char* server = "tunnel.example.org:443") {
    std::vector<const char*> argv{"zel-forward", "--server", server, "--listen", "0:192.0.2.10:80"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return ParseForwardOptions(static_cast<int>(argv.size()), argv.data(), LookupIn(environment));
}

struct MatchCase {
    const char* list;
    const char* host;
    const char* entry;  // nullptr: no match
};

TEST(ProxyEnvironmentTest, NoProxyListMatchesAsCurlDoes) {
    const MatchCase cases[] = {
        {"*", "anything.example", "*"},
        {" * ", "10.1.2.3", "*"},
        {"example.org", "example.org", "example.org"},
        {"example.org", "tunnel.example.org", "example.org"},
        {".example.org", "tunnel.example.org", ".example.org"},
        {".example.org", "example.org", ".example.org"},
        {"example.org", "notexample.org", nullptr},
        {"example.org", "example.org.evil", nullptr},
        {"tunnel.example.org", "example.org", nullptr},
        {"Example.ORG", "TUNNEL.example.org", "Example.ORG"},
        {"example.org:8443", "tunnel.example.org", "example.org:8443"},
        {"example.org.", "tunnel.example.org.", "example.org."},
        {"  localhost ,\texample.org  ", "tunnel.example.org", "example.org"},
        {",,", "example.org", nullptr},
        {"", "example.org", nullptr},
        {"10.0.0.5", "10.0.0.5", "10.0.0.5"},
        {"10.0.0.5", "10.0.0.50", nullptr},
        {"10.0.0.0/8", "10.200.3.4", "10.0.0.0/8"},
        {"10.0.0.0/8", "11.0.0.1", nullptr},
        {"192.168.0.0/16", "192.168.255.1", "192.168.0.0/16"},
        {"192.168.1.0/25", "192.168.1.127", "192.168.1.0/25"},
        {"192.168.1.0/25", "192.168.1.128", nullptr},
        {"0.0.0.0/0", "203.0.113.9", "0.0.0.0/0"},
        {"10.0.0.0/33", "10.0.0.1", nullptr},
        {"10.0.0.0/x", "10.0.0.1", nullptr},
        {"10.0.0.5:443", "10.0.0.5", "10.0.0.5:443"},
        {"::1", "::1", "::1"},
        {"[::1]", "[::1]", "[::1]"},
        {"[::1]:443", "::1", "[::1]:443"},
        {"2001:db8::/32", "2001:db8:5::1", "2001:db8::/32"},
        {"2001:db8::/32", "2001:db9::1", nullptr},
        {"10.0.0.0/8", "::ffff:10.0.0.1", nullptr},
        // Names are not resolved: an address entry never matches a name.
        {"127.0.0.0/8", "localhost", nullptr},
        {"localhost", "127.0.0.1", nullptr},
        {"other.example, 10.0.0.0/8, example.org", "10.9.9.9", "10.0.0.0/8"},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string("'") + c.list + "' for " + c.host);
        std::string entry;
        EXPECT_EQ(NoProxyList(c.list).Matches(c.host, entry), c.entry != nullptr);
        if (c.entry != nullptr) {
            EXPECT_EQ(entry, c.entry);
        }
    }
}

struct ChoiceCase {
    const char* what;
    Environment environment;
    std::vector<const char*> flags;
    const char* server;
    bool use;
    ZELNetworkProxyType type;
    const char* line;  // the log line
};

TEST(ProxyEnvironmentTest, FlagsThenVariablesInCurlsOrderChooseTheProxy) {
    const Environment all = {{"https_proxy", "http://lower-https:3128"},
                             {"HTTPS_PROXY", "http://upper-https:3128"},
                             {"all_proxy", "socks5://lower-all"},
                             {"ALL_PROXY", "socks5://upper-all"}};
    const char* server = "tunnel.example.org:443";
    const ChoiceCase cases[] = {
        {"nothing set", {}, {}, server, false, ZELNetworkProxyNone, "no proxy: none set"},
        {"lower case first",
         all,
         {},
         server,
         true,
         ZELNetworkProxyHttp,
         "proxy http://lower-https:3128 from https_proxy"},
        {"upper case next",
         {{"HTTPS_PROXY", "http://upper-https:3128"}, {"all_proxy", "socks5://lower-all"}},
         {},
         server,
         true,
         ZELNetworkProxyHttp,
         "proxy http://upper-https:3128 from HTTPS_PROXY"},
        {"an empty value is unset",
         {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", "socks5h://lower-all:1085"}},
         {},
         server,
         true,
         ZELNetworkProxySock5,
         "proxy socks5h://lower-all:1085 from all_proxy"},
        {"ALL_PROXY last",
         {{"ALL_PROXY", "socks4a://upper-all"}},
         {},
         server,
         true,
         ZELNetworkProxySock4,
         "proxy socks4a://upper-all:1080 from ALL_PROXY"},
        {"http_proxy is not read",
         {{"http_proxy", "http://plain:3128"}},
         {},
         server,
         false,
         ZELNetworkProxyNone,
         "no proxy: none set"},
        {"no scheme means http",
         {{"https_proxy", "corp-proxy:8080"}},
         {},
         server,
         true,
         ZELNetworkProxyHttp,
         "proxy http://corp-proxy:8080 from https_proxy"},
        {"user in the variable",
         {{"https_proxy", "http://alice@corp-proxy:8080"}},
         {"--proxy-password-env", "PW"},
         server,
         true,
         ZELNetworkProxyHttp,
         "proxy http://alice@corp-proxy:8080 from https_proxy"},
        {"--proxy-user names the user over the variable's",
         {{"https_proxy", "http://alice@corp-proxy:8080"}},
         {"--proxy-user", "bob", "--proxy-password-file", "/run/pw"},
         server,
         true,
         ZELNetworkProxyHttp,
         "proxy http://bob@corp-proxy:8080 from https_proxy"},
        {"no_proxy names the server's domain",
         {{"https_proxy", "http://corp-proxy:8080"}, {"no_proxy", "localhost,.example.org"}},
         {},
         server,
         false,
         ZELNetworkProxyNone,
         "no proxy: tunnel server tunnel.example.org matches no_proxy entry .example.org (https_proxy not used)"},
        {"no_proxy before NO_PROXY",
         {{"all_proxy", "socks5://s"}, {"no_proxy", "other.example"}, {"NO_PROXY", "*"}},
         {},
         server,
         true,
         ZELNetworkProxySock5,
         "proxy socks5://s:1080 from all_proxy"},
        {"NO_PROXY with a CIDR block",
         {{"ALL_PROXY", "socks5://s"}, {"NO_PROXY", "10.0.0.0/8"}},
         {},
         "10.0.0.5:443",
         false,
         ZELNetworkProxyNone,
         "no proxy: tunnel server 10.0.0.5 matches NO_PROXY entry 10.0.0.0/8 (ALL_PROXY not used)"},
        {"NO_PROXY not matching",
         {{"ALL_PROXY", "socks5://s"}, {"NO_PROXY", "10.0.0.0/8"}},
         {},
         "192.0.2.1:443",
         true,
         ZELNetworkProxySock5,
         "proxy socks5://s:1080 from ALL_PROXY"},
        {"--no-proxy-env switches the environment off",
         all,
         {"--no-proxy-env"},
         server,
         false,
         ZELNetworkProxyNone,
         "no proxy: the environment is not read (--no-proxy-env)"},
        {"--proxy over the environment",
         all,
         {"--proxy", "socks5://127.0.0.1:1085"},
         server,
         true,
         ZELNetworkProxySock5,
         "proxy socks5://127.0.0.1:1085 from --proxy"},
        {"--proxy is not subject to no_proxy",
         {{"no_proxy", "*"}},
         {"--proxy", "http://127.0.0.1:3128"},
         server,
         true,
         ZELNetworkProxyHttp,
         "proxy http://127.0.0.1:3128 from --proxy"},
        {"--http-proxy over the environment",
         all,
         {"--http-proxy", "127.0.0.1:3128", "--proxy-user", "carol", "--proxy-password-env", "PW"},
         server,
         true,
         ZELNetworkProxyHttp,
         "proxy http://carol@127.0.0.1:3128 from --http-proxy"},
        {"a SOCKS4 user needs no password",
         {},
         {"--proxy", "socks4a://dave@127.0.0.1"},
         server,
         true,
         ZELNetworkProxySock4,
         "proxy socks4a://dave@127.0.0.1:1080 from --proxy"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ParseResult result = ParseWith(c.environment, c.flags, c.server);
        ASSERT_EQ(result.outcome, ParseOutcome::kRun) << result.error;
        const ProxyChoice& choice = result.options.proxy;
        EXPECT_EQ(choice.use, c.use);
        if (c.use) {
            EXPECT_EQ(choice.proxy.type, c.type);
        }
        EXPECT_EQ(ProxyChoiceLine(choice), c.line);
        EXPECT_TRUE(choice.warnings.empty());
    }
}

TEST(ProxyEnvironmentTest, PasswordInAVariableIsIgnoredAndNeverShown) {
    const std::string password = "Env-Secret-55c1";
    const ParseResult result =
        ParseWith({{"HTTPS_PROXY", "http://alice:" + password + "@corp-proxy:8080"}}, {"--proxy-password-env", "PW"});
    ASSERT_EQ(result.outcome, ParseOutcome::kRun) << result.error;
    const ProxyChoice& choice = result.options.proxy;
    EXPECT_EQ(choice.proxy.user, "alice");
    const std::string line = ProxyChoiceLine(choice);
    EXPECT_EQ(line, "proxy http://alice@corp-proxy:8080 from HTTPS_PROXY");
    ASSERT_EQ(choice.warnings.size(), 1u);
    EXPECT_NE(choice.warnings[0].find("ignoring the password in HTTPS_PROXY"), std::string::npos);
    for (const std::string& text : {line, choice.warnings[0]}) {
        EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
    // Without a password source the user alone is refused, as for --proxy-user.
    const ParseResult alone = ParseWith({{"https_proxy", "http://alice:" + password + "@corp-proxy:8080"}}, {});
    EXPECT_EQ(alone.outcome, ParseOutcome::kUsageError);
    EXPECT_EQ(alone.error, "the proxy user from https_proxy needs --proxy-password-file F or --proxy-password-env VAR");
}

struct RefusedCase {
    Environment environment;
    std::vector<const char*> flags;
    const char* error;
};

TEST(ProxyEnvironmentTest, BadProxyFlagsAndVariablesAreRefusedClearly) {
    const RefusedCase cases[] = {
        {{},
         {"--proxy", "http://alice:Flag-Secret-9@127.0.0.1:3128"},
         "--proxy: passwords are never taken on the command line; give the user in the URL and the password with "
         "--proxy-password-file F or --proxy-password-env VAR"},
        {{}, {"--proxy", ""}, "--proxy needs a URL; --no-proxy-env connects directly whatever the environment names"},
        {{},
         {"--proxy", "gopher://p"},
         "--proxy 'gopher://p': unknown proxy scheme 'gopher' (use http, socks5, socks5h, socks4a or socks4)"},
        {{}, {"--proxy", "socks5://:1080"}, "--proxy 'socks5://:1080' has no proxy host"},
        {{}, {"--proxy", "socks5://p:0"}, "--proxy 'socks5://p:0' has no valid port (1-65535)"},
        {{},
         {"--proxy", "socks5://p", "--http-proxy", "127.0.0.1:3128"},
         "give either --proxy or --http-proxy, not both"},
        {{},
         {"--proxy", "http://alice@p", "--proxy-user", "bob", "--proxy-password-env", "PW"},
         "the proxy user is given twice: in the --proxy URL and with --proxy-user"},
        {{},
         {"--proxy", "http://alice@p"},
         "the proxy user from --proxy needs --proxy-password-file F or --proxy-password-env VAR"},
        {{},
         {"--proxy", "http://p", "--proxy-password-env", "PW"},
         "a proxy password needs --proxy-user (or a user in the proxy URL)"},
        {{},
         {"--proxy", "socks4://dave@p", "--proxy-password-env", "PW"},
         "a SOCKS4 proxy takes a user name only, no password"},
        {{}, {"--no-proxy-env=yes"}, "--no-proxy-env takes no value"},
        {{{"https_proxy", "http://p:3128"}},
         {"--no-proxy-env", "--proxy-user", "u", "--proxy-password-env", "PW"},
         "--proxy-user and the proxy password need --http-proxy HOST:PORT, --proxy URL or a proxy in "
         "https_proxy/all_proxy"},
        {{{"https_proxy", "https://corp:Var-Secret-3@p:3128"}},
         {},
         "https_proxy: 'https://corp:****@p:3128': TLS to the proxy (https://) is not supported; most proxies take "
         "http:// for HTTPS too"},
        {{{"ALL_PROXY", "socks5://p:99999"}}, {}, "ALL_PROXY: 'socks5://p:99999' has no valid port (1-65535)"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.error);
        const ParseResult result = ParseWith(c.environment, c.flags);
        EXPECT_EQ(result.outcome, ParseOutcome::kUsageError);
        EXPECT_EQ(result.error, c.error);
    }
}

// Credentials for a proxy the no-proxy list leaves out are not an error:
// the same command line works inside and outside the excluded network.
TEST(ProxyEnvironmentTest, CredentialsForAnExcludedProxyAreUnused) {
    const ParseResult result = ParseWith({{"https_proxy", "http://alice@p:3128"}, {"no_proxy", "example.org"}},
                                         {"--proxy-password-env", "PW"});
    ASSERT_EQ(result.outcome, ParseOutcome::kRun) << result.error;
    EXPECT_FALSE(result.options.proxy.use);
}

}  // namespace
}  // namespace zelforward
