/*
 * Logs entry to and exit from a scope, copying the name so the exit line doesn't depend on the
 * caller's buffer.
 */
#include "log/FunctionTrace.h"

#include <cstring>

#include "log/Log.h"

namespace zel {

FunctionTrace::FunctionTrace(const char* name, const char* detail) {
    std::strncpy(name_, name ? name : "", kNameSize - 1);
    name_[kNameSize - 1] = '\0';
    ZEL_INFO("%s in", name_);
    if (detail != nullptr) ZEL_INFO("%s", detail);
}

FunctionTrace::~FunctionTrace() { ZEL_INFO("%s out", name_); }

}  // namespace zel
