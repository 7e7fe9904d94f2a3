#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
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
    uint64_t faultDropAfter = 0;  // 0: no fault injection
    bool help = false;
};

// Fills options from the command line; an error text (for a usage error)
// when something is wrong, else "".
std::string ParseServerOptions(int argc, char** argv, ServerOptions& options);

const char* ServerUsage();

}  // namespace server
}  // namespace zel
