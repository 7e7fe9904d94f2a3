/*
 * Builds each log line in full, with local time, level and message, and hands it to stderr in one
 * call. A suppressed level returns before any formatting is done, and the mutex guards only the
 * output.
 */
#include "ServerLog.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "log/LogUtil.h"
#include "platform/Platform.h"

namespace zel {
namespace server {
namespace {

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::kError: return "ERROR";
        case LogLevel::kWarn: return "WARN";
        case LogLevel::kInfo: return "INFO";
        case LogLevel::kDebug: return "DEBUG";
    }
    return "?";
}

std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // strftime has no field below a second, so the milliseconds, 0 to 999, are added separately.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm local = platform::LocalTime(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return FormatString("%s.%03d", text, static_cast<int>(millis));
}

}  // namespace

void ServerLog::Write(LogLevel level, const char* format, ...) {
    if (!Enabled(level)) return;
    va_list args;
    va_start(args, format);
    const std::string message = FormatStringV(format, args);
    va_end(args);
    const std::string line = TimeStamp() + " " + LevelName(level) + " " + message + "\n";
    // Locked only once the line is built, so threads format side by side; a line stamped earlier
    // may therefore come out after a later one.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace server
}  // namespace zel
