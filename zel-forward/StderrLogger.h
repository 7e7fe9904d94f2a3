#pragma once

#include <string>

#include "StderrSink.h"
#include "zelclient.h"

namespace zelforward {

// The library's logger and zel-forward's own: stamped lines on the sink.
// Information lines only when verbose, except notices.
class StderrLogger final : public KXlogger {
public:
    static constexpr int kInfo = 1;
    static constexpr int kWarn = 2;
    static constexpr int kError = 3;

    StderrLogger(StderrSink& sink, bool verbose) : sink_(sink), verbose_(verbose) {}

    // The library's formats only: the host interface carries them with their arguments.
    __attribute__((format(printf, 4, 0))) void log(int level, const char* module, const char* format,
                                                   va_list args) override;
    // zel-forward's own lines; information lines only when verbose.
    void Report(int level, const std::string& text);
    // zel-forward's own information that is always shown (what it listens on).
    void Notice(const std::string& text);

private:
    StderrSink& sink_;
    const bool verbose_;
};

}  // namespace zelforward
