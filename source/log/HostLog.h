#pragma once

#include <cstdarg>

class KXlogger;

namespace zel {

// Installs the host logger (null: host logging off); returns once no thread
// is still inside the one before, unless called from inside host code.
void SetHostLogger(KXlogger* logger);

// Facade over the host logger: writes one line and warns when the logger
// took 20 ms or more (the warning itself is not timed, so a logger that is
// slow on every call yields one warning per line, not an endless chain).
void HostLog(int level, const char* module, const char* format, ...) __attribute__((format(printf, 3, 4)));
void HostLogV(int level, const char* module, const char* format, va_list args);

}  // namespace zel
