// zel-server: the reference tunnel server.

#include <csignal>
#include <cstdio>

#include "PolicyReload.h"
#include "PolicyStore.h"
#include "ServerLog.h"
#include "ServerOptions.h"
#include "TunnelServer.h"

namespace {

using zel::server::LogLevel;
using zel::server::ServerLog;
using zel::server::ServerOptions;

// Returned for bad options and for a policy that fails to load; a fatal exception returns 1
// instead.
constexpr int kUsageError = 2;

int UsageError(const std::string& message) {
    std::fprintf(stderr, "zel-server: %s\ntry 'zel-server --help'\n", message.c_str());
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    const std::string error = zel::server::ParseServerOptions(argc, argv, options);
    // Tested before the error, so a set help flag wins over a parse error and exits with 0.
    if (options.help) {
        std::fputs(zel::server::ServerUsage(), stdout);
        return 0;
    }
    if (!error.empty()) return UsageError(error);

    std::string policyError;
    auto policy = zel::server::LoadAccessPolicy(options, policyError);
    if (!policy) return UsageError(policyError);
    zel::server::PolicyStore store(std::move(policy));
    // The default action of SIGPIPE ends the process; ignored, a write to a closed pipe or socket
    // fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    ServerLog log(options.verbose);
    zel::server::PolicyReload reload(std::vector<std::string>(argv + 1, argv + argc), store, log);
    try {
        // The callback holds reload by reference, so reload must outlive the server; being
        // declared outside the try block, it does.
        zel::server::TunnelServer server(options, log, store, [&reload] { reload.Reload(); });
        return server.Run();
    } catch (const std::exception& failure) {
        log.Write(LogLevel::kError, "fatal: %s", failure.what());
        return 1;
    }
}
