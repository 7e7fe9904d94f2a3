#pragma once

#include <exception>

#include <boost/system/system_error.hpp>

#include "log/LogLevels.h"
#include "log/QMException.h"

namespace zel {

// One diagnostic line: the same text to the host logger at hostLevel and to
// the internal log at internalLevel.
void ZelLog(int hostLevel, int internalLevel, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Shorthands for the usual level pairs.
#define ZEL_INFO(...) ::zel::ZelLog(::zel::kHostInfo, ::zel::kLogInfo, __VA_ARGS__)
#define ZEL_WARN(...) ::zel::ZelLog(::zel::kHostWarn, ::zel::kLogWarn, __VA_ARGS__)

// The fixed texts of caught exceptions. With a null `where` the plain form is
// written 2/3; with an operation name the prefixed form goes to the host at
// level 3 and the plain form to the internal log at level 1.
void LogCaught(const char* where, const QMException& error);
void LogCaught(const char* where, const boost::system::system_error& error);
void LogCaught(const char* where, const std::exception& error);
// Catch-all texts, written 2/3.
constexpr const char* kUnknownCaught = "unknown exception captured";
constexpr const char* kUnknownCaughtShort = "unkown exception.";
void LogCaughtUnknown(const char* text);

}  // namespace zel
