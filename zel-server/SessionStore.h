#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zel {
namespace server {

class TunnelSession;

// Resumable sessions by identity. Safe from any thread.
class SessionStore {
public:
    void Add(const std::string& id, std::weak_ptr<TunnelSession> session);
    std::shared_ptr<TunnelSession> Find(const std::string& id);
    void Remove(const std::string& id);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<TunnelSession>> sessions_;
};

// 128 bits from the kernel's cryptographic source, as 32 hex digits.
// Throws std::runtime_error when the source fails.
std::string NewSessionId();

}  // namespace server
}  // namespace zel
