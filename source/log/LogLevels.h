#pragma once

namespace zel {

// Levels of the host logger.
constexpr int kHostInfo = 1;
constexpr int kHostWarn = 2;
constexpr int kHostError = 3;

// Levels of the internal log; kLogLevelNames in QMLog gives their names.
constexpr int kLogNone = 0;
constexpr int kLogErr = 1;
constexpr int kLogAssert = 2;
constexpr int kLogWarn = 3;
constexpr int kLogInfo = 4;
constexpr int kLogDebug = 5;
constexpr int kLogTrace = 6;
constexpr int kLogAll = 7;

// Module name passed with every host line.
constexpr const char* kLogModule = "ZEL";

}  // namespace zel
