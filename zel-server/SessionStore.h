#pragma once

#include <cstddef>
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

// 128 bits from the kernel's cryptographic source, as 32 hex digits, behind
// instance and kInstanceSeparator when instance is not empty (so that a
// balancer can tell from the id which server holds the session). Throws
// std::runtime_error when the source fails.
std::string NewSessionId(const std::string& instance = std::string());

// Between the instance name and the random part; never part of a name.
constexpr char kInstanceSeparator = '.';
constexpr size_t kMaxInstanceLength = 32;

// True for a name of 1 to kMaxInstanceLength characters of [A-Za-z0-9_-].
bool IsValidInstanceName(const std::string& name);

}  // namespace server
}  // namespace zel
