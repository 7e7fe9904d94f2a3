#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zelclient.h"

namespace zeltest {

// A host logger that formats every call and keeps (level, text). At its end
// it fails the test for any line that shows a registered secret
// (SecretRegistry).
class RecordingLogger : public KXlogger {
public:
    struct Line {
        int level;
        std::string text;
    };

    void log(int level, const char* module, const char* format, va_list args) override;

    std::vector<Line> Lines() const;
    std::vector<std::string> Texts() const;
    // Every line, one per line of text (for failure messages).
    std::string Transcript() const;
    // Number of lines whose text equals / contains the given text.
    size_t Count(const std::string& text) const;
    size_t CountContaining(const std::string& fragment) const;
    bool Contains(const std::string& fragment) const { return CountContaining(fragment) > 0; }
    // Waits (bounded) until a line containing fragment has been logged.
    bool WaitFor(const std::string& fragment, int timeoutMs = 5000) const;
    // Checks the lines for secrets, as the end does, then forgets them.
    void Clear();

    // Runs inside every call, after recording (to make the logger slow, say).
    void SetHook(std::function<void(const Line&)> hook);
    std::string lastModule;

    ~RecordingLogger();

private:
    void ExpectNoSecrets() const;

    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    std::function<void(const Line&)> hook_;
};

}  // namespace zeltest
