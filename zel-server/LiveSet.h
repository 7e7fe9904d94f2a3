#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace zel {
namespace server {

// The owner of every connection object (handshakes, sessions, closers):
// handlers hold weak references only, so Remove or Clear ends an object once
// the handler running on it, if any, returns. Safe from any thread.
class LiveSet {
public:
    void Add(std::shared_ptr<void> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        void* key = object.get();
        objects_.emplace(key, std::move(object));
    }
    void Remove(const void* object) {
        std::shared_ptr<void> last;  // released outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = objects_.find(const_cast<void*>(object));
        if (found == objects_.end()) return;
        last = std::move(found->second);
        objects_.erase(found);
    }
    void Clear() {
        std::unordered_map<void*, std::shared_ptr<void>> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all.swap(objects_);
        }
    }

private:
    std::mutex mutex_;
    std::unordered_map<void*, std::shared_ptr<void>> objects_;
};

}  // namespace server
}  // namespace zel
