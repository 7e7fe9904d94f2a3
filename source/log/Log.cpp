#include "log/Log.h"

#include <cstdarg>

#include "log/HostLog.h"
#include "log/QMLog.h"

namespace zel {

// The formats below are literals of this file only; the template and the
// va_list forwarding hide that from the compiler's format check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// Writes the plain form 2/3, or the prefixed form 3 with its plain copy 1.
template <typename... Args>
void LogCaughtForm(const char* where, const char* prefixedFormat, const char* plainFormat, Args... args) {
    if (where == nullptr) {
        ZelLog(kHostWarn, kLogWarn, plainFormat, args...);
        return;
    }
    HostLog(kHostError, kLogModule, prefixedFormat, where, args...);
    QMLog::Instance().Log(kLogErr, plainFormat, args...);
}

}  // namespace

void ZelLog(int hostLevel, int internalLevel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    HostLogV(hostLevel, kLogModule, format, args);
    QMLog::Instance().LogV(internalLevel, format, copy);
    va_end(copy);
    va_end(args);
}

void LogCaught(const char* where, const QMException& error) {
    LogCaughtForm(where, "[%s]QMException captured: %s(%d)", "QMException captured: %s(%d)", error.what(), error.code);
}

void LogCaught(const char* where, const boost::system::system_error& error) {
    LogCaughtForm(where, "[%s]boost exception captured(%d): %s", "boost exception captured(%d): %s",
                  error.code().value(), error.what());
}

void LogCaught(const char* where, const std::exception& error) {
    LogCaughtForm(where, "[%s]stl exception captured: %s", "stl exception captured: %s", error.what());
}

#pragma GCC diagnostic pop

void LogCaughtUnknown(const char* text) { ZelLog(kHostWarn, kLogWarn, "%s", text); }

}  // namespace zel
