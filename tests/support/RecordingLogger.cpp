/*
 * Formats each log call into text and stores it under a mutex, so that tests can query it while
 * other threads log. The queries work on the copy that Lines() returns and hold no lock while they
 * search. Stored lines are checked against SecretRegistry before Clear drops them and when the
 * logger is destroyed.
 */
#include "support/RecordingLogger.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/SecretRegistry.h"

namespace zeltest {

void RecordingLogger::log(int level, const char* module, const char* format, va_list args) {
    char text[4096];
    // Longer messages are cut to 4095 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    Line line{level, text};
    std::function<void(const Line&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        lastModule = module ? module : "";
        // The hook is copied under the lock but called after it is released. A slow hook then does
        // not block other threads, and a hook may call Lines() or SetHook() without deadlocking on
        // the mutex.
        hook = hook_;
    }
    if (hook) hook(line);
}

RecordingLogger::~RecordingLogger() { ExpectNoSecrets(); }

void RecordingLogger::ExpectNoSecrets() const {
    for (const Line& line : Lines()) SecretRegistry::ExpectNoneIn(line.text, "the log line \"" + line.text + "\"");
}

std::vector<RecordingLogger::Line> RecordingLogger::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> RecordingLogger::Texts() const {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) texts.push_back(line.text);
    return texts;
}

std::string RecordingLogger::Transcript() const {
    std::string text;
    for (const Line& line : Lines()) text += line.text + "\n";
    return text;
}

size_t RecordingLogger::Count(const std::string& text) const {
    size_t n = 0;
    for (const Line& line : Lines()) n += line.text == text;
    return n;
}

size_t RecordingLogger::CountContaining(const std::string& fragment) const {
    size_t n = 0;
    for (const Line& line : Lines()) n += line.text.find(fragment) != std::string::npos;
    return n;
}

bool RecordingLogger::WaitFor(const std::string& fragment, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Contains(fragment)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look catches a line logged during the final sleep, and gives a timeout of 0 one
    // check.
    return Contains(fragment);
}

void RecordingLogger::Clear() {
    // This must come before the lock: it calls Lines(), which takes the same non-recursive mutex.
    ExpectNoSecrets();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

void RecordingLogger::SetHook(std::function<void(const Line&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

}  // namespace zeltest
