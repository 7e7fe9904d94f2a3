/*
 * Lets a connection end on its own after its user is done with it: Close() hands the socket to a
 * closer, which writes the last bytes, shuts down sending, drains input and closes. The context's
 * live set has to own the closer, since the handlers hold only weak pointers and the local
 * shared_ptr ends with Close(). Errors, the end of input and the timeout all lead to Finish().
 */
#include "SocketCloser.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace zel {
namespace server {
namespace {

constexpr std::chrono::seconds kLinger(5);

}  // namespace

void SocketCloser::Close(ServerContext& context, boost::asio::ip::tcp::socket socket, std::vector<uint8_t> last,
                         ConnectionLimits::Slot slot) {
    if (!socket.is_open()) return;
    auto closer = std::make_shared<SocketCloser>(context, std::move(socket), std::move(last), std::move(slot));
    context.live.Add(closer);
    // Started on the socket's own executor: the caller may be on another.
    boost::asio::dispatch(closer->socket_.get_executor(), [weak = std::weak_ptr<SocketCloser>(closer)] {
        if (auto self = weak.lock()) self->Start();
    });
}

SocketCloser::SocketCloser(ServerContext& context, boost::asio::ip::tcp::socket socket, std::vector<uint8_t> last,
                           ConnectionLimits::Slot slot)
    : context_(context),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      last_(std::move(last)),
      slot_(std::move(slot)) {}

void SocketCloser::Start() {
    std::weak_ptr<SocketCloser> weak = shared_from_this();
    // Set once for write and drain together, so a peer that keeps sending cannot stretch the time.
    timer_.expires_after(kLinger);
    timer_.async_wait([weak](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (self && !error) self->Finish();
    });
    // With last_ empty the write still completes without error, so OnWritten() runs and sends the
    // FIN.
    boost::asio::async_write(socket_, boost::asio::buffer(last_),
                             [weak](const boost::system::error_code& error, size_t) {
                                 if (auto self = weak.lock()) self->OnWritten(error);
                             });
}

void SocketCloser::OnWritten(const boost::system::error_code& error) {
    if (finished_) return;
    if (error) {
        Finish();
        return;
    }
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    Drain();
}

void SocketCloser::Drain() {
    std::weak_ptr<SocketCloser> weak = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(sink_), [weak](const boost::system::error_code& error, size_t) {
        auto self = weak.lock();
        if (!self || self->finished_) return;
        if (error) {
            self->Finish();
        } else {
            self->Drain();
        }
    });
}

void SocketCloser::Finish() {
    // Timer and socket handlers can both get here; the first one does the work.
    if (finished_) return;
    finished_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    slot_.reset();
    // Comes last, as it gives up the owning reference; the calling handler's self keeps the object
    // until that handler returns.
    context_.live.Remove(this);
}

}  // namespace server
}  // namespace zel
