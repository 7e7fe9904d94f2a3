// zel-server: the reference tunnel server.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "AccessPolicy.h"
#include "ServerLog.h"
#include "ServerOptions.h"
#include "TunnelServer.h"

namespace {

using zel::server::AccessPolicy;
using zel::server::LogLevel;
using zel::server::ServerLog;
using zel::server::ServerOptions;

constexpr int kUsageError = 2;
// A token travels in the init's extra data, which must fit the message.
constexpr size_t kMaxTokenBytes = 1024;

// The token file's content without one final line break.
bool ReadToken(const std::string& path, std::string& token, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read token file " + path;
        return false;
    }
    token.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!token.empty() && token.back() == '\n') token.pop_back();
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.empty() || token.size() > kMaxTokenBytes) {
        error = "token file " + path + " must hold 1 to 1024 bytes";
        return false;
    }
    return true;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "zel-server: %s\ntry 'zel-server --help'\n", message.c_str());
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    const std::string error = zel::server::ParseServerOptions(argc, argv, options);
    if (options.help) {
        std::fputs(zel::server::ServerUsage(), stdout);
        return 0;
    }
    if (!error.empty()) return UsageError(error);

    AccessPolicy policy;
    for (const auto& rule : options.allow) policy.AddRule(rule);
    if (!options.tokenFile.empty()) {
        std::string token;
        std::string tokenError;
        if (!ReadToken(options.tokenFile, token, tokenError)) return UsageError(tokenError);
        policy.RequireToken(std::move(token));
    }
    std::signal(SIGPIPE, SIG_IGN);
    ServerLog log(options.verbose);
    try {
        zel::server::TunnelServer server(options, log, policy);
        return server.Run();
    } catch (const std::exception& failure) {
        log.Write(LogLevel::kError, "fatal: %s", failure.what());
        return 1;
    }
}
