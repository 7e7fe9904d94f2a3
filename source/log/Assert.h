#pragma once

namespace zel {

// Host side of a failed check: "Assert! file:%s, line:%d" at host level 3
// with the file name after its last backslash.
void ReportAssert(const char* file, int line);

}  // namespace zel

// Non-fatal check: reports to the host and the internal log, then goes on.
#define ZEL_ASSERT(condition)                                           \
    do {                                                                \
        if (!(condition)) {                                             \
            ::zel::ReportAssert(__FILE__, __LINE__);                    \
            ::zel::QMLog::Instance().Assert(false, __FILE__, __LINE__); \
        }                                                               \
    } while (0)

// For checks whose reported file and line are fixed, not the caller's own.
#define ZEL_ASSERT_AT(condition, file, line)              \
    do {                                                  \
        if (!(condition)) {                               \
            ::zel::ReportAssert(file, line);              \
            ::zel::QMLog::Instance().Assert(false, file, line); \
        }                                                 \
    } while (0)

#include "log/QMLog.h"
