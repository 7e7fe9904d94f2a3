#include "log/HostLog.h"

#include <atomic>
#include <cstdint>

#include "log/LogLevels.h"
#include "log/QMLog.h"
#include "platform/TimeSeam.h"
#include "zelclient.h"

namespace zel {
namespace {

constexpr uint32_t kSlowLoggerMs = 20;
constexpr const char* kSlowLoggerText = "KXLogger->log consumed %u millisecond!";

std::atomic<KXlogger*> gHostLogger{nullptr};

void CallLogger(KXlogger* logger, int level, const char* module, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logger->log(level, module, format, args);
    va_end(args);
}

}  // namespace

void SetHostLogger(KXlogger* logger) { gHostLogger.store(logger); }

void HostLogV(int level, const char* module, const char* format, va_list args) {
    KXlogger* logger = gHostLogger.load();
    if (logger == nullptr) return;
    const uint32_t before = TimeSeam::TickCount();
    logger->log(level, module, format, args);
    const uint32_t elapsed = TimeSeam::TickCount() - before;
    if (elapsed >= kSlowLoggerMs) {
        CallLogger(logger, kHostWarn, kLogModule, kSlowLoggerText, elapsed);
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
