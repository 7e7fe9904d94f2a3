#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zelforward {

// The one writer of a diagnostics stream (stderr): whole lines from any
// thread, and on a terminal a live status line kept below them.
class StderrSink {
public:
    explicit StderrSink(int fd, bool terminal);

    // Writes text and a line end; redraws the live line after it.
    void Line(const std::string& text);
    // Replaces the live line (terminal only; ignored otherwise).
    void Live(const std::string& status);
    // Leaves the live line in place and moves below it.
    void EndLive();
    bool Terminal() const { return terminal_; }

private:
    void WriteAll(const std::string& bytes);

    std::mutex mutex_;
    const int fd_;
    const bool terminal_;
    std::string live_;
};

// "YYYY-MM-DD HH:MM:SS.mmm LEVEL MODULE text" in local time.
std::string FormatLogLine(int64_t epochMs, int level, const char* module, const std::string& text);
int64_t WallClockMs();

}  // namespace zelforward
