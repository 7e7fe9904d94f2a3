#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "ConnectionLimits.h"
#include "LiveSet.h"
#include "LoopPool.h"
#include "PolicyStore.h"
#include "ServerLog.h"
#include "ServerOptions.h"
#include "ServerStats.h"
#include "SessionStore.h"

namespace zel {
namespace server {

// What every connection object of the server reaches.
struct ServerContext {
    LoopPool& loops;
    const ServerOptions& options;
    ServerLog& log;
    const PolicyStore& policy;
    SessionStore& sessions;
    LiveSet& live;
    ServerStats& stats;
    ConnectionLimits& limits;

    // The executor for a new connection's objects: the loops in turn.
    boost::asio::any_io_executor NewExecutor() const { return loops.NextExecutor(); }
};

}  // namespace server
}  // namespace zel
