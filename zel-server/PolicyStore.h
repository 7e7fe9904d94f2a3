#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "AccessPolicy.h"

namespace zel {
namespace server {

// The access policy in force. A reload swaps in a new one while the loops'
// threads read it: each connection takes the current one and keeps that
// copy alive for as long as it decides.
class PolicyStore {
public:
    explicit PolicyStore(std::shared_ptr<const AccessPolicy> policy) : policy_(std::move(policy)) {}

    std::shared_ptr<const AccessPolicy> Current() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return policy_;
    }
    void Replace(std::shared_ptr<const AccessPolicy> policy) {
        std::lock_guard<std::mutex> lock(mutex_);
        policy_.swap(policy);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const AccessPolicy> policy_;
};

}  // namespace server
}  // namespace zel
