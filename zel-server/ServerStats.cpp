#include "ServerStats.h"

#include "log/LogUtil.h"

namespace zel {
namespace server {

std::string ServerStats::Line() const {
    auto get = [](const auto& counter) { return static_cast<unsigned long long>(counter.load()); };
    return FormatString(
        "stats: sessions active %lld (detached %lld), total %llu, resumed %llu, refused %llu, bad init %llu; "
        "bytes from clients %llu, to clients %llu",
        static_cast<long long>(sessionsActive.load()), static_cast<long long>(sessionsDetached.load()),
        get(sessionsTotal), get(resumes), get(refused), get(badInits), get(bytesFromClients),
        get(bytesToClients));
}

}  // namespace server
}  // namespace zel
