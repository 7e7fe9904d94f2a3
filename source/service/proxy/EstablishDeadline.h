#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>

namespace zel {

// One bound on establishing a server connection: the connect (with its name
// resolution), the HTTP or SOCKS proxy's replies and the init-ack together.
// A peer that accepts and then says nothing, or talks without ever
// completing an answer, cannot hold a session longer than this. Timed
// through the time seam.
class EstablishDeadline {
public:
    static constexpr uint32_t kLimitMs = 30000;

    explicit EstablishDeadline(boost::asio::io_service& io);
    EstablishDeadline(const EstablishDeadline&) = delete;
    EstablishDeadline& operator=(const EstablishDeadline&) = delete;

    // (Re)starts the bound; onMissed runs on the loop once it passes, unless
    // Start or Stop came first. onMissed must not keep its owner alive.
    void Start(std::function<void()> onMissed);
    void Stop();

private:
    boost::asio::deadline_timer timer_;
    // Counts starts and stops, so a wait that completed just before a Stop
    // or a new Start knows it is stale; shared with the waits, which may
    // outlive this object.
    std::shared_ptr<uint64_t> round_;
};

}  // namespace zel
