#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdarg>
#include <cstdint>
#include <list>

#include "log/QMLogSink.h"

namespace zel {

// The library's own log beside the host logger. It starts at level 0 with no
// sink and the library never changes that; tests register sinks.
class QMLog {
public:
    static QMLog& Instance();

    virtual ~QMLog() = default;
    virtual void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void Assert(bool condition, const char* file, int line);
    void LogV(int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    void SetLevel(int level);
    void AddSink(const boost::shared_ptr<QMLogSink>& sink);
    void RemoveSink(const boost::shared_ptr<QMLogSink>& sink);

private:
    QMLog() = default;

    int32_t level_ = 0;
    std::list<boost::shared_ptr<QMLogSink>> sinks_;
    boost::recursive_mutex mutex_;
};

}  // namespace zel
