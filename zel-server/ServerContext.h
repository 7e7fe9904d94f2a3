#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "ConnectionLimits.h"
#include "LiveSet.h"
#include "PolicyStore.h"
#include "ServerLog.h"
#include "ServerOptions.h"
#include "ServerStats.h"
#include "SessionStore.h"

namespace zel {
namespace server {

// What every connection object of the server reaches.
struct ServerContext {
    boost::asio::io_context& io;
    const ServerOptions& options;
    ServerLog& log;
    const PolicyStore& policy;
    SessionStore& sessions;
    LiveSet& live;
    ServerStats& stats;
    ConnectionLimits& limits;

    // The executor for a new connection's objects: the loop itself with one
    // thread, a strand of its own with several.
    boost::asio::any_io_executor NewExecutor() const {
        if (options.threads > 1) return boost::asio::make_strand(io);
        return io.get_executor();
    }
};

}  // namespace server
}  // namespace zel
