/*
 * Runs one timer whose handler carries its round's number and calls onMissed only while that
 * number is current.
 */
#include "service/proxy/EstablishDeadline.h"

#include <utility>

#include "platform/TimeSeam.h"

namespace zel {

EstablishDeadline::EstablishDeadline(boost::asio::io_service& io)
    : timer_(io), round_(std::make_shared<uint64_t>(0)) {}

void EstablishDeadline::Start(std::function<void()> onMissed) {
    const uint64_t round = ++*round_;
    timer_.expires_from_now(TimeSeam::Duration(kLimitMs));
    timer_.async_wait([weakRound = std::weak_ptr<uint64_t>(round_), round,
                       onMissed = std::move(onMissed)](const boost::system::error_code& error) {
        const std::shared_ptr<uint64_t> current = weakRound.lock();
        // Cancelling cannot recall a completed wait: after Start makes round 1 and Stop makes 2,
        // the wait for 1 returns here.
        if (error || !current || *current != round) return;
        onMissed();
    });
}

void EstablishDeadline::Stop() {
    ++*round_;
    timer_.cancel();
}

}  // namespace zel
