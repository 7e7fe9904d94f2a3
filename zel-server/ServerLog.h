#pragma once

#include <mutex>

namespace zel {
namespace server {

enum class LogLevel { kError, kWarn, kInfo, kDebug };

// Lines to stderr with local time and level, one write per line so lines
// from several threads never interleave. Debug lines only when verbose.
class ServerLog {
public:
    explicit ServerLog(bool verbose) : verbose_(verbose) {}

    bool Enabled(LogLevel level) const { return level != LogLevel::kDebug || verbose_; }
    void Write(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    bool verbose_;
    std::mutex mutex_;
};

}  // namespace server
}  // namespace zel
