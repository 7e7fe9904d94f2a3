/*
 * Sends a failed check to the host logger, cutting C:\src\a.cpp to a.cpp and showing a null file
 * as empty.
 */
#include "log/Assert.h"

#include <cstring>

#include "log/HostLog.h"
#include "log/LogLevels.h"

namespace zel {

void ReportAssert(const char* file, int line) {
    const char* name = file ? file : "";
    if (const char* slash = std::strrchr(name, '\\')) name = slash + 1;
    HostLog(kHostError, kLogModule, "Assert! file:%s, line:%d", name, line);
}

}  // namespace zel
