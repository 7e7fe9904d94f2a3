/*
 * Writes log lines to a descriptor while keeping one status text on the terminal's last row. Live
 * stores and draws that text; Line erases it, prints above it and draws it again; EndLive leaves
 * it standing and moves to a new row. One mutex covers live_ and the writes, and WriteAll relies
 * on its callers to hold it.
 */
#include "StderrSink.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <unistd.h>

namespace zelforward {
namespace {

// Return to column 0 and clear the line: what a terminal needs to replace
// the live line in place.
constexpr const char* kEraseLine = "\r\033[K";

const char* LevelName(int level) {
    switch (level) {
    case 1:
        return "INFO ";
    case 2:
        return "WARN ";
    case 3:
        return "ERROR";
    default:
        return "?    ";
    }
}

}  // namespace

StderrSink::StderrSink(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

void StderrSink::WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the loop resumes at done.
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // nowhere to report a broken stderr
        }
        done += static_cast<size_t>(n);
    }
}

void StderrSink::Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_.empty()) {
        WriteAll(text + "\n");
    } else {
        WriteAll(kEraseLine + text + "\n" + live_);
    }
}

void StderrSink::Live(const std::string& status) {
    // Without a terminal live_ stays empty, so Line sends no escape codes to a file or pipe.
    if (!terminal_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = status;
    WriteAll(kEraseLine + live_);
}

void StderrSink::EndLive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!live_.empty()) {
        WriteAll("\n");
        live_.clear();
    }
}

int64_t WallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatLogLine(int64_t epochMs, int level, const char* module, const std::string& text) {
    const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[40];
    const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Continues where strftime stopped, after 19 characters for a four-digit year; epochMs ending
    // in 042 gives ".042", the zero padding keeping columns aligned.
    std::snprintf(stamp + length, sizeof stamp - length, ".%03d", static_cast<int>(epochMs % 1000));
    return std::string(stamp) + " " + LevelName(level) + " " + module + " " + text;
}

}  // namespace zelforward
