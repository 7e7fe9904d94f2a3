#include <gtest/gtest.h>

#include <string>

#include "ProxyUrl.h"

namespace zelforward {
namespace {

struct GoodUrl {
    const char* text;
    const char* scheme;
    ZELNetworkProxyType type;
    bool proxyResolves;
    const char* host;
    unsigned port;
    const char* user;
    bool hadPassword;
    const char* shown;  // ProxyUrlText
};

TEST(ProxyUrlTest, CurlFormsGiveTypeHostPortAndUser) {
    const GoodUrl cases[] = {
        {"http://proxy.example:3128", "http", ZELNetworkProxyHttp, false, "proxy.example", 3128, "", false,
         "http://proxy.example:3128"},
        {"proxy.example:3128", "http", ZELNetworkProxyHttp, false, "proxy.example", 3128, "", false,
         "http://proxy.example:3128"},
        {"proxy.example", "http", ZELNetworkProxyHttp, false, "proxy.example", 1080, "", false,
         "http://proxy.example:1080"},
        {"HTTP://Proxy.Example:8080/", "http", ZELNetworkProxyHttp, false, "Proxy.Example", 8080, "", false,
         "http://Proxy.Example:8080"},
        {"socks5://127.0.0.1", "socks5", ZELNetworkProxySock5, false, "127.0.0.1", 1080, "", false,
         "socks5://127.0.0.1:1080"},
        {"socks5h://alice@10.0.0.1:1081", "socks5h", ZELNetworkProxySock5, true, "10.0.0.1", 1081, "alice", false,
         "socks5h://alice@10.0.0.1:1081"},
        {"socks4://[::1]:1090", "socks4", ZELNetworkProxySock4, false, "::1", 1090, "", false, "socks4://[::1]:1090"},
        {"socks4a://[2001:db8::7]", "socks4a", ZELNetworkProxySock4, true, "2001:db8::7", 1080, "", false,
         "socks4a://[2001:db8::7]:1080"},
        {"http://CORP%5Calice@proxy:3128", "http", ZELNetworkProxyHttp, false, "proxy", 3128, "CORP\\alice", false,
         "http://CORP\\alice@proxy:3128"},
        {"http://alice%40corp.example@proxy:3128", "http", ZELNetworkProxyHttp, false, "proxy", 3128,
         "alice@corp.example", false, "http://alice@corp.example@proxy:3128"},
        {"http://@proxy:3128", "http", ZELNetworkProxyHttp, false, "proxy", 3128, "", false, "http://proxy:3128"},
        // Noticed, never kept: the caller decides what a password means.
        {"http://alice:s3cret@proxy:3128", "http", ZELNetworkProxyHttp, false, "proxy", 3128, "alice", true,
         "http://alice@proxy:3128"},
        {"socks5://bob:p@ss/w:rd@proxy", "socks5", ZELNetworkProxySock5, false, "proxy", 1080, "bob", true,
         "socks5://bob@proxy:1080"},
    };
    for (const GoodUrl& c : cases) {
        SCOPED_TRACE(c.text);
        ProxyUrl proxy;
        std::string error;
        ASSERT_TRUE(ParseProxyUrl(c.text, proxy, error)) << error;
        EXPECT_EQ(proxy.scheme, c.scheme);
        EXPECT_EQ(proxy.type, c.type);
        EXPECT_EQ(proxy.proxyResolves, c.proxyResolves);
        EXPECT_EQ(proxy.endpoint.host, c.host);
        EXPECT_EQ(proxy.endpoint.port, c.port);
        EXPECT_EQ(proxy.user, c.user);
        EXPECT_EQ(proxy.hadPassword, c.hadPassword);
        EXPECT_EQ(ProxyUrlText(proxy), c.shown);
    }
}

struct BadUrl {
    const char* text;
    const char* fragment;
};

TEST(ProxyUrlTest, BadUrlsSayWhatIsWrongWithoutThePassword) {
    const BadUrl cases[] = {
        {"ftp://proxy:21", "unknown proxy scheme 'ftp'"},
        {"socks6://proxy", "unknown proxy scheme 'socks6'"},
        {"https://proxy:3128", "TLS to the proxy (https://) is not supported"},
        {"http://", "has no proxy host"},
        {"http://:3128", "has no proxy host"},
        {"socks5://alice@", "has no proxy host"},
        {"http://[]:3128", "has no proxy host"},
        {"http://proxy:0", "no valid port"},
        {"http://proxy:65536", "no valid port"},
        {"http://proxy:", "no valid port"},
        {"http://proxy:31x8", "no valid port"},
        {"http://::1:3128", "in brackets"},
        {"http://[::1:3128", "in brackets"},
        {"http://[::1]3128", "in brackets"},
        {"http://proxy:3128/path", "has no path"},
        {"http://al%4gice@proxy", "broken %XX escape"},
        {"http://al%00ice@proxy", "broken %XX escape"},
        {"http://alice%4@proxy", "broken %XX escape"},
        {"ftp://alice:Hunter2x@proxy", "unknown proxy scheme"},
        {"http://alice:Hunter2x@proxy:99999", "no valid port"},
        {"http://alice:Hunter2x@proxy/x", "has no path"},
        {"http://al%zzice:Hunter2x@proxy", "broken %XX escape"},
    };
    for (const BadUrl& c : cases) {
        SCOPED_TRACE(c.text);
        ProxyUrl proxy;
        std::string error;
        EXPECT_FALSE(ParseProxyUrl(c.text, proxy, error));
        EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
        EXPECT_EQ(error.find("Hunter2x"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace zelforward
