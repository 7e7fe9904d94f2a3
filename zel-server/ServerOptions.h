#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AccessPolicy.h"
#include "transport/DeadPeerDetection.h"

namespace zel {
namespace server {

// One event loop per core, so that many streams are not held to one.
unsigned DefaultThreads();

struct ServerOptions {
    std::vector<boost::asio::ip::tcp::endpoint> listen;
    std::vector<AllowRule> allow;
    std::string tokenFile;
    std::optional<boost::asio::ip::tcp::endpoint> metrics;  // none: no metrics endpoint
    std::chrono::milliseconds resumeWindow{60000};
    std::chrono::milliseconds initTimeout{10000};
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds statsInterval{0};  // 0: only on SIGUSR1
    size_t historyBytes = 307200;
    size_t maxInitBytes = 4096;  // body of the init message
    // Bounds; 0 until the parse fills them (from the descriptor limit, or
    // the history for the session's bytes).
    size_t maxSessions = 0;
    size_t maxPerSource = 0;
    size_t maxInitPending = 0;
    size_t maxSessionBytes = 0;  // history plus what the kernel holds unacknowledged
    unsigned threads = DefaultThreads();
    uint32_t deadPeerSeconds = DeadPeerDetection::kDefaultBoundSeconds;  // 0: off
    bool verbose = false;
    std::string instance;  // leads every session id when set
    uint64_t faultDropAfter = 0;  // 0: no fault injection
    bool help = false;
    std::string configFile;  // "" without --config
};

// One "key = value" line of a config file; number counts from 1.
struct ConfigLine {
    std::string key;
    std::string value;
    size_t number = 0;
};

// Fills options from the command line and the file --config names (each
// key a long option without its dashes; an option on the command line
// replaces the file's lines for it); an error text (for a usage error, one
// in the file naming FILE:LINE) when something is wrong, else "".
std::string ParseServerOptions(int argc, char** argv, ServerOptions& options);
// The same without the program's name in front.
std::string ParseServerOptions(const std::vector<std::string>& args, ServerOptions& options);

// A config file's lines: "key = value", blank lines and lines starting with
// '#' skipped, spaces around key and value dropped. Error text naming
// path:line, else "".
std::string ParseConfigText(const std::string& text, const std::string& path, std::vector<ConfigLine>& lines);

const char* ServerUsage();

}  // namespace server
}  // namespace zel
