/*
 * Turns a printf-style message into one stamped line and hands it to the registered sinks whose
 * level admits it. Log and Assert both end in LogV, which filters under the mutex, formats without
 * it, then takes it again to walk the sinks.
 */
#include "log/QMLog.h"

#include <cstdio>

#include "log/LogLevels.h"
#include "log/LogUtil.h"
#include "platform/Platform.h"
#include "platform/TimeSeam.h"

namespace zel {
namespace {

const char* const kLogLevelNames[] = {"none", "err", "assert", "warn", "info", "debug", "trace", "all"};

std::string LocalTimeText() {
    const std::tm local = platform::LocalTime(static_cast<std::time_t>(TimeSeam::UtcMicroseconds() / 1000000));
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    return FormatString("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

QMLog& QMLog::Instance() {
    static QMLog log;
    return log;
}

void QMLog::SetLevel(int level) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    level_ = level;
}

void QMLog::AddSink(const boost::shared_ptr<QMLogSink>& sink) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    sinks_.push_back(sink);
}

void QMLog::RemoveSink(const boost::shared_ptr<QMLogSink>& sink) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    sinks_.remove(sink);
}

void QMLog::Log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(level, format, args);
    va_end(args);
}

void QMLog::LogV(int level, const char* format, va_list args) {
    {
        // The library never registers a sink: the common case ends here.
        boost::recursive_mutex::scoped_lock lock(mutex_);
        // The cast makes a negative level a huge number, so it is dropped here before it can index
        // kLogLevelNames.
        if (level_ < level || sinks_.empty() || static_cast<unsigned>(level) > kLogAll) return;
    }
    try {
        const std::string message = FormatStringV(format, args);
        // Empty also stands for a text that failed to format or was too long; such a message is
        // dropped whole.
        if (message.empty()) return;
        const std::string line = FormatString("[%s][%d][%s]: %s\r\n", LocalTimeText().c_str(),
                                              platform::CurrentThreadId(), kLogLevelNames[level], message.c_str());
        // Sinks may have come or gone while the line was being formatted; the list as it stands
        // now decides who gets it.
        boost::recursive_mutex::scoped_lock lock(mutex_);
        for (const boost::shared_ptr<QMLogSink>& sink : sinks_) {
            boost::shared_ptr<QMLogSink> held = sink;
            if (held->Level() >= level) held->Queue(line);
        }
    } catch (...) {
        // The log never fails its caller.
    }
}

void QMLog::Assert(bool condition, const char* file, int line) {
    if (!condition) Log(kLogAssert, "Assert: %s(%d)", file ? file : "", line);
}

}  // namespace zel
