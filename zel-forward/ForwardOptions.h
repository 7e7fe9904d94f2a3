#pragma once

#include <string>
#include <vector>

#include "Endpoint.h"
#include "ProxyEnvironment.h"
#include "ProxyUrl.h"
#include "zelclient.h"

namespace zelforward {

// A destination and the channel type its sessions use.
struct Destination {
    HostPort target;
    ZELProxyChannelType type = ZELProxyChannelResumable;
};

// --listen [BIND:]LOCALPORT:DEST:PORT[/TYPE]
struct ListenRule {
    std::string bindHost = "127.0.0.1";
    unsigned localPort = 0;
    Destination destination;
};

struct ForwardOptions {
    HostPort server;
    std::vector<Destination> forwards;
    std::vector<ListenRule> listens;
    bool hasStdio = false;
    Destination stdio;
    bool hasHttpProxy = false;
    HostPort httpProxy;
    bool hasProxyUrl = false;  // --proxy URL
    ProxyUrl proxyUrl;
    bool noProxyEnvironment = false;  // --no-proxy-env
    // The proxy taken, from the flags or the environment, with the user
    // that goes with it.
    ProxyChoice proxy;
    std::string proxyUser;
    std::string proxyPasswordFile;
    std::string proxyPasswordEnv;
    std::string bindIp;
    std::string tokenFile;
    long deadPeerSeconds = kLibraryDeadPeer;  // --dead-peer; 0: off
    long idleLimitSeconds = kLibraryDefault;  // --idle-limit; 0: off
    bool verbose = false;

    static constexpr long kLibraryDeadPeer = -1;  // not given: the library's default
    static constexpr long kLibraryDefault = -1;   // not given
    static constexpr long kMaxDeadPeerSeconds = 86400;
    static constexpr long kMaxIdleLimitSeconds = 86400;
};

enum class ParseOutcome { kRun, kHelp, kUsageError };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::kUsageError;
    ForwardOptions options;
    std::string error;  // set with kUsageError
};

// Reads the command line (argv[0] is the program name) and, without a proxy
// flag, the proxy variables of environment; checks every value and every
// combination, resolves nothing.
ParseResult ParseForwardOptions(int argc, const char* const* argv, const EnvironmentLookup& environment);
// The same with an empty environment.
ParseResult ParseForwardOptions(int argc, const char* const* argv);

// The idle limit to hand the library ("idle=S"): the flag's, else off for
// --stdio and --listen, whose users expect quiet sessions to stay open;
// kLibraryDefault to leave the library's own.
long LibraryIdleLimit(const ForwardOptions& options);

// DEST:PORT[/direct|ice|resumable|detect]
bool ParseDestination(const std::string& text, Destination& out, std::string& error);
bool ParseListenRule(const std::string& text, ListenRule& out, std::string& error);
const char* ChannelTypeName(ZELProxyChannelType type);

// The --help text.
std::string UsageText(const std::string& program);

// Process exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace zelforward
