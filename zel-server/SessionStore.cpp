/*
 * Maps session identities to live sessions and makes new identities. The map holds weak pointers
 * under one mutex, so an entry does not keep its session alive: whoever owns the session does, and
 * an entry stays until Remove() even after its session is gone.
 */
#include "SessionStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace zel {
namespace server {

void SessionStore::Add(const std::string& id, std::weak_ptr<TunnelSession> session) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[id] = std::move(session);
}

std::shared_ptr<TunnelSession> SessionStore::Find(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(id);
    // Null for an unknown id and for a session already destroyed alike. The returned shared_ptr
    // keeps the session alive after the mutex is released.
    return found == sessions_.end() ? nullptr : found->second.lock();
}

void SessionStore::Remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(id);
}

std::string NewSessionId(const std::string& instance) {
    constexpr size_t kIdBytes = 16;
    unsigned char bytes[kIdBytes];
    size_t filled = 0;
    while (filled < kIdBytes) {
        const ssize_t got = getrandom(bytes + filled, kIdBytes - filled, 0);
        // A signal may interrupt the call before it delivers a byte. A short count only moves
        // filled on, and the loop asks for the rest.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
        filled += static_cast<size_t>(got);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(instance.size() + 1 + 2 * kIdBytes);
    if (!instance.empty()) id.append(instance).push_back(kInstanceSeparator);
    for (unsigned char byte : bytes) {
        // High four bits first: 0xA7 becomes "a7".
        id.push_back(kHex[byte >> 4]);
        id.push_back(kHex[byte & 0x0F]);
    }
    return id;
}

bool IsValidInstanceName(const std::string& name) {
    // Spelled out: isalnum follows the locale.
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    return !name.empty() && name.size() <= kMaxInstanceLength && std::all_of(name.begin(), name.end(), allowed);
}

}  // namespace server
}  // namespace zel
