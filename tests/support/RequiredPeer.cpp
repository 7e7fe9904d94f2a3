/*
 * Compares an environment variable with exactly "1"; unset, empty or "true" gives false.
 */
#include "support/RequiredPeer.h"

#include <cstdlib>
#include <string>

namespace zeltest {

bool PeersRequired() {
    const char* value = std::getenv("ZEL_REQUIRE_PEERS");
    return value != nullptr && std::string(value) == "1";
}

}  // namespace zeltest
