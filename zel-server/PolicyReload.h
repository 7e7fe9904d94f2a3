#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AccessPolicy.h"
#include "PolicyStore.h"
#include "ServerLog.h"
#include "ServerOptions.h"

namespace zel {
namespace server {

// The allow rules and the token from the options and the token file they
// name; none, with the error text, when the token file is unusable.
std::shared_ptr<const AccessPolicy> LoadAccessPolicy(const ServerOptions& options, std::string& error);

// SIGHUP's work: the command line parsed again (and with it the config
// file), the token file read again, and the policy they make put in force.
// Anything wrong leaves the policy as it was and says why in the log.
class PolicyReload {
public:
    PolicyReload(std::vector<std::string> args, PolicyStore& store, ServerLog& log)
        : args_(std::move(args)), store_(store), log_(log) {}
    void Reload();

private:
    std::vector<std::string> args_;
    PolicyStore& store_;
    ServerLog& log_;
};

}  // namespace server
}  // namespace zel
