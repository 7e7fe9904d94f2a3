#include "log/HostLog.h"

#include <cstdint>

#include "log/HostSlot.h"
#include "log/LogLevels.h"
#include "log/QMLog.h"
#include "platform/TimeSeam.h"
#include "zelclient.h"

namespace zel {
namespace {

constexpr uint32_t kSlowLoggerMs = 20;
constexpr const char* kSlowLoggerText = "KXLogger->log consumed %u millisecond!";

HostSlot& LoggerSlot() {
    static HostSlot slot;
    return slot;
}

// One call of the installed logger; how long it took, 0 without a logger.
uint32_t TimedCall(int level, const char* module, const char* format, va_list args) {
    HostSlot::Use use(LoggerSlot());
    auto* logger = static_cast<KXlogger*>(use.Object());
    if (logger == nullptr) return 0;
    const uint32_t before = TimeSeam::TickCount();
    logger->log(level, module, format, args);
    return TimeSeam::TickCount() - before;
}

// The warning goes to whichever logger is installed now, not necessarily the
// slow one: that may have been replaced (and deleted) meanwhile. It is not
// timed, so a logger slow on every call cannot start a chain of warnings.
void UntimedCall(int level, const char* module, const char* format, ...) {
    HostSlot::Use use(LoggerSlot());
    auto* logger = static_cast<KXlogger*>(use.Object());
    if (logger == nullptr) return;
    va_list args;
    va_start(args, format);
    logger->log(level, module, format, args);
    va_end(args);
}

}  // namespace

void SetHostLogger(KXlogger* logger) { LoggerSlot().Install(logger); }

void HostLogV(int level, const char* module, const char* format, va_list args) {
    const uint32_t elapsed = TimedCall(level, module, format, args);
    if (elapsed >= kSlowLoggerMs) {
        UntimedCall(kHostWarn, kLogModule, kSlowLoggerText, elapsed);
        QMLog::Instance().Log(kLogWarn, kSlowLoggerText, elapsed);
    }
}

void HostLog(int level, const char* module, const char* format, ...) {
    va_list args;
    va_start(args, format);
    HostLogV(level, module, format, args);
    va_end(args);
}

}  // namespace zel
