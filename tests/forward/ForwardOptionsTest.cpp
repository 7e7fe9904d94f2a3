#include "ForwardOptions.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace zelforward {
namespace {

ParseResult Parse(std::initializer_list<const char*> args) {
    std::vector<const char*> argv{"zel-forward"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ParseForwardOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(ForwardOptionsTest, FullCommandLineFillsEveryField) {
    const ParseResult result =
        Parse({"--server", "tunnel.example:4433", "--forward", "127.0.0.2:80/direct", "--forward=[::1]:22/ice",
               "--listen", "8080:127.0.0.2:8000", "--http-proxy", "10.0.0.1:3128", "--proxy-user", "alice",
               "--proxy-password-file", "/run/pw", "--bind-ip", "127.0.0.1", "--token-file", "/run/token", "-v"});
    ASSERT_EQ(result.outcome, ParseOutcome::kRun) << result.error;
    const ForwardOptions& options = result.options;
    EXPECT_EQ(options.server.host, "tunnel.example");
    EXPECT_EQ(options.server.port, 4433u);
    ASSERT_EQ(options.forwards.size(), 2u);
    EXPECT_EQ(options.forwards[0].target.host, "127.0.0.2");
    EXPECT_EQ(options.forwards[0].type, ZELProxyChannelDirect);
    EXPECT_EQ(options.forwards[1].target.host, "::1");
    EXPECT_EQ(options.forwards[1].target.port, 22u);
    EXPECT_EQ(options.forwards[1].type, ZELProxyChannelIce);
    ASSERT_EQ(options.listens.size(), 1u);
    EXPECT_EQ(options.listens[0].localPort, 8080u);
    EXPECT_EQ(options.listens[0].destination.type, ZELProxyChannelResumable);
    EXPECT_TRUE(options.hasHttpProxy);
    EXPECT_EQ(options.httpProxy.port, 3128u);
    EXPECT_EQ(options.proxyUser, "alice");
    EXPECT_EQ(options.proxyPasswordFile, "/run/pw");
    EXPECT_EQ(options.bindIp, "127.0.0.1");
    EXPECT_EQ(options.tokenFile, "/run/token");
    EXPECT_TRUE(options.verbose);
}

TEST(ForwardOptionsTest, HelpWinsOverEverythingElse) {
    EXPECT_EQ(Parse({"--help"}).outcome, ParseOutcome::kHelp);
    EXPECT_EQ(Parse({"--server", "bad", "-h"}).outcome, ParseOutcome::kUsageError);
    EXPECT_EQ(Parse({"-h", "--server", "bad"}).outcome, ParseOutcome::kHelp);
    EXPECT_NE(UsageText("zel-forward").find("--proxy-password-file"), std::string::npos);
}

struct ListenCase {
    const char* text;
    const char* bind;
    unsigned localPort;
    const char* destHost;
    unsigned destPort;
    ZELProxyChannelType type;
};

TEST(ForwardOptionsTest, ListenRulesInEveryForm) {
    const ListenCase cases[] = {
        {"8080:127.0.0.2:80", "127.0.0.1", 8080, "127.0.0.2", 80, ZELProxyChannelResumable},
        {"0:127.0.0.2:80/direct", "127.0.0.1", 0, "127.0.0.2", 80, ZELProxyChannelDirect},
        {"127.0.0.5:9000:10.1.2.3:443/ice", "127.0.0.5", 9000, "10.1.2.3", 443, ZELProxyChannelIce},
        {"[::1]:9000:[2001:db8::5]:22/detect", "::1", 9000, "2001:db8::5", 22, ZELProxyChannelDetect},
        {"9000:[2001:db8::5]:22", "127.0.0.1", 9000, "2001:db8::5", 22, ZELProxyChannelResumable},
        {"9000:host.example:8443/resumable", "127.0.0.1", 9000, "host.example", 8443, ZELProxyChannelResumable},
    };
    for (const ListenCase& c : cases) {
        SCOPED_TRACE(c.text);
        ListenRule rule;
        std::string error;
        ASSERT_TRUE(ParseListenRule(c.text, rule, error)) << error;
        EXPECT_EQ(rule.bindHost, c.bind);
        EXPECT_EQ(rule.localPort, c.localPort);
        EXPECT_EQ(rule.destination.target.host, c.destHost);
        EXPECT_EQ(rule.destination.target.port, c.destPort);
        EXPECT_EQ(rule.destination.type, c.type);
    }
}

struct BadCase {
    std::vector<const char*> args;
    const char* fragment;  // what the error must name
};

TEST(ForwardOptionsTest, BadCommandLinesSayWhatIsWrong) {
    const BadCase cases[] = {
        {{"--forward", "127.0.0.2:80"}, "--server HOST:PORT is required"},
        {{"--server", "127.0.0.1:443"}, "nothing to forward"},
        {{"--server", "127.0.0.1"}, "has no :PORT"},
        {{"--server", "127.0.0.1:0", "--forward", "127.0.0.2:80"}, "valid port"},
        {{"--server", "127.0.0.1:70000", "--forward", "127.0.0.2:80"}, "valid port"},
        {{"--server", "::1:443", "--forward", "127.0.0.2:80"}, "brackets"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80/fast"}, "channel type must be"},
        {{"--server", "127.0.0.1:443", "--listen", "8080:127.0.0.2"}, "not [BIND:]LOCALPORT:DEST:PORT"},
        {{"--server", "127.0.0.1:443", "--listen", "99999:127.0.0.2:80"}, "LOCALPORT"},
        {{"--server", "127.0.0.1:443", "--listen", "name:80:127.0.0.2:80"}, "must be an IP address"},
        {{"--server", "127.0.0.1:443", "--stdio", "127.0.0.2:22", "--forward", "127.0.0.2:80"}, "cannot be combined"},
        {{"--server", "127.0.0.1:443", "--stdio", "127.0.0.2:22", "--stdio", "127.0.0.2:23"}, "once"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--proxy-user", "u"}, "need --http-proxy"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--http-proxy", "127.0.0.1:3128", "--proxy-user",
          "u"},
         "--proxy-password-file F or --proxy-password-env VAR"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--http-proxy", "127.0.0.1:3128",
          "--proxy-password-env", "PW"},
         "needs --proxy-user"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--http-proxy", "127.0.0.1:3128", "--proxy-user",
          "u", "--proxy-password-env", "PW", "--proxy-password-file", "f"},
         "not both"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--proxy-password", "secret"},
         "never taken on the command line"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--password=secret"},
         "never taken on the command line"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--bind-ip", "eth0"}, "needs an IP address"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--token-file"}, "needs a value"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--token-file="}, "non-empty"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--fast"}, "unknown option '--fast'"},
        {{"--server", "127.0.0.1:443", "stray"}, "unexpected argument 'stray'"},
        {{"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--verbose=1"}, "takes no value"},
    };
    for (const BadCase& c : cases) {
        std::vector<const char*> argv{"zel-forward"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ParseResult result = ParseForwardOptions(static_cast<int>(argv.size()), argv.data());
        SCOPED_TRACE(c.fragment);
        EXPECT_EQ(result.outcome, ParseOutcome::kUsageError);
        EXPECT_NE(result.error.find(c.fragment), std::string::npos) << result.error;
    }
}

TEST(ForwardOptionsTest, RefusedPasswordIsNotEchoed) {
    const ParseResult result = Parse({"--server", "127.0.0.1:443", "--proxy-password", "hunter2"});
    EXPECT_EQ(result.error.find("hunter2"), std::string::npos);
}

TEST(ForwardOptionsTest, DeadPeerFlagTakesSecondsOrZero) {
    struct Case {
        const char* value;
        long seconds;  // kLibraryDeadPeer: refused
    };
    const Case cases[] = {
        {"0", 0}, {"5", 5}, {"86400", 86400}, {"86401", ForwardOptions::kLibraryDeadPeer},
        {"-1", ForwardOptions::kLibraryDeadPeer}, {"5s", ForwardOptions::kLibraryDeadPeer},
        {"", ForwardOptions::kLibraryDeadPeer}, {"9999999999", ForwardOptions::kLibraryDeadPeer},
    };
    for (const Case& c : cases) {
        const std::string flag = std::string("--dead-peer=") + c.value;
        const ParseResult result = Parse({"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", flag.c_str()});
        SCOPED_TRACE(c.value);
        if (c.seconds == ForwardOptions::kLibraryDeadPeer) {
            EXPECT_EQ(result.outcome, ParseOutcome::kUsageError);
            EXPECT_NE(result.error.find("--dead-peer needs seconds 0-86400"), std::string::npos) << result.error;
        } else {
            ASSERT_EQ(result.outcome, ParseOutcome::kRun) << result.error;
            EXPECT_EQ(result.options.deadPeerSeconds, c.seconds);
        }
    }
    EXPECT_EQ(Parse({"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80"}).options.deadPeerSeconds,
              ForwardOptions::kLibraryDeadPeer);
    EXPECT_EQ(Parse({"--server", "127.0.0.1:443", "--forward", "127.0.0.2:80", "--dead-peer"}).error,
              "--dead-peer needs a value");
}

// What reaches the library as "idle=S": the flag's value, else off for the
// modes whose users keep quiet sessions open, else the library's own.
TEST(ForwardOptionsTest, IdleLimitIsOffForStdioAndListenUnlessGiven) {
    struct Case {
        std::vector<const char*> args;
        long libraryLimit;
    };
    const long library = ForwardOptions::kLibraryDefault;
    const Case cases[] = {
        {{"--stdio", "127.0.0.2:22"}, 0},
        {{"--listen", "0:127.0.0.2:22"}, 0},
        {{"--forward", "127.0.0.2:22"}, library},
        {{"--forward", "127.0.0.2:22", "--listen", "0:127.0.0.2:80"}, 0},
        {{"--stdio", "127.0.0.2:22", "--idle-limit", "3"}, 3},
        {{"--listen", "0:127.0.0.2:22", "--idle-limit=600"}, 600},
        {{"--forward", "127.0.0.2:22", "--idle-limit", "0"}, 0},
        {{"--forward", "127.0.0.2:22", "--idle-limit", "86400"}, 86400},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"zel-forward", "--server", "127.0.0.1:443"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ParseResult result = ParseForwardOptions(static_cast<int>(argv.size()), argv.data());
        SCOPED_TRACE(c.args.back());
        ASSERT_EQ(result.outcome, ParseOutcome::kRun) << result.error;
        EXPECT_EQ(LibraryIdleLimit(result.options), c.libraryLimit);
    }
    for (const char* bad : {"86401", "-1", "5m", "", "9999999999"}) {
        const std::string flag = std::string("--idle-limit=") + bad;
        const ParseResult result = Parse({"--server", "127.0.0.1:443", "--stdio", "127.0.0.2:22", flag.c_str()});
        EXPECT_EQ(result.outcome, ParseOutcome::kUsageError) << bad;
        EXPECT_EQ(result.error, "--idle-limit needs seconds 0-86400, got '" + std::string(bad) + "'");
    }
    EXPECT_EQ(Parse({"--server", "127.0.0.1:443", "--stdio", "127.0.0.2:22", "--idle-limit"}).error,
              "--idle-limit needs a value");
}

}  // namespace
}  // namespace zelforward
