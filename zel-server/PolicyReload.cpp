/*
 * Turns the server options and the token file into an access policy, and replaces the one in force
 * on a reload. Reload parses the kept arguments into fresh options and LoadAccessPolicy builds a
 * complete new policy from them. The store is touched only after both succeed, so a half-built
 * policy is never visible to connections.
 */
#include "PolicyReload.h"

#include "TextFile.h"

namespace zel {
namespace server {
namespace {

// A token travels in the init's extra data, which must fit the message.
constexpr size_t kMaxTokenBytes = 1024;

// The token file's content without one final line break.
bool ReadToken(const std::string& path, std::string& token, std::string& error) {
    if (!ReadTextFile(path, token)) {
        error = "cannot read token file " + path;
        return false;
    }
    // Line feed first, then carriage return, so "abc\r\n" becomes "abc". Only one break goes:
    // "abc\n\n" keeps a line feed as part of the token.
    if (!token.empty() && token.back() == '\n') token.pop_back();
    if (!token.empty() && token.back() == '\r') token.pop_back();
    // Measured after the line break is cut: 1024 bytes plus a break pass, and a file with nothing
    // but a break is refused.
    if (token.empty() || token.size() > kMaxTokenBytes) {
        error = "token file " + path + " must hold 1 to " + std::to_string(kMaxTokenBytes) + " bytes";
        return false;
    }
    return true;
}

}  // namespace

// Returns null only with error filled in. Without a token file the policy has its rules and no
// token is asked for.
std::shared_ptr<const AccessPolicy> LoadAccessPolicy(const ServerOptions& options, std::string& error) {
    auto policy = std::make_shared<AccessPolicy>();
    for (const AllowRule& rule : options.allow) policy->AddRule(rule);
    if (!options.tokenFile.empty()) {
        std::string token;
        if (!ReadToken(options.tokenFile, token, error)) return nullptr;
        policy->RequireToken(std::move(token));
    }
    return policy;
}

void PolicyReload::Reload() {
    ServerOptions options;
    std::string error = ParseServerOptions(args_, options);
    // A parse error skips the load and keeps its own text, so the one null check below covers both
    // failures with the right reason.
    std::shared_ptr<const AccessPolicy> policy = error.empty() ? LoadAccessPolicy(options, error) : nullptr;
    if (!policy) {
        log_.Write(LogLevel::kError, "reload failed, the allow rules and token in force stay: %s", error.c_str());
        return;
    }
    // Passed as a copy of the pointer, because the log line below still reads the policy.
    store_.Replace(policy);
    const std::string from = options.configFile.empty() ? "the command line" : options.configFile;
    log_.Write(LogLevel::kInfo,
               "reloaded from %s: %zu allow rule(s), token %s; they apply to new connections and resumes, open "
               "sessions go on (other settings take a restart)",
               from.c_str(), policy->RuleCount(), policy->RequiresToken() ? "required" : "not required");
}

}  // namespace server
}  // namespace zel
