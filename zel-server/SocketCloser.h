#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "ServerContext.h"

namespace zel {
namespace server {

// Ends a connection without losing its last bytes: writes `last` (if any),
// sends FIN, then reads and drops whatever the peer still sends until it
// closes too or a few seconds pass. Closing at once with unread input would
// reset the connection and could destroy bytes still in flight.
class SocketCloser : public std::enable_shared_from_this<SocketCloser> {
public:
    // slot: a place within the bounds that the connection keeps while it
    // lingers, so that refused connections still count against their source.
    static void Close(ServerContext& context, boost::asio::ip::tcp::socket socket, std::vector<uint8_t> last = {},
                      ConnectionLimits::Slot slot = nullptr);

    SocketCloser(ServerContext& context, boost::asio::ip::tcp::socket socket, std::vector<uint8_t> last,
                 ConnectionLimits::Slot slot);

private:
    void Start();
    void OnWritten(const boost::system::error_code& error);
    void Drain();
    void Finish();

    ServerContext& context_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    std::vector<uint8_t> last_;
    ConnectionLimits::Slot slot_;
    std::array<uint8_t, 1024> sink_;
    bool finished_ = false;
};

}  // namespace server
}  // namespace zel
