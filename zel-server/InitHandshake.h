#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ServerContext.h"
#include "ServerWire.h"
#include "TunnelSession.h"

namespace zel {
namespace server {

// A new tunnel connection until its init message is in: reads it however it
// is cut into reads, within a bounded size and time, then opens a session,
// hands the connection to the session it resumes, or refuses it with a close
// message saying why.
class InitHandshake : public std::enable_shared_from_this<InitHandshake> {
public:
    InitHandshake(ServerContext& context, boost::asio::ip::tcp::socket socket);
    // Takes the connection's places within the bounds, or refuses it
    // (false). Called where connections are accepted, in their order, before
    // the connection's own loop runs anything of it.
    bool Admit();
    // On the connection's own loop, once admitted.
    void Start();
    boost::asio::any_io_executor Executor() { return socket_.get_executor(); }

private:
    bool TakeSlots();
    void RefuseAtBound(ThrottledLine& line, const char* bound, size_t limit);
    void Read();
    void OnRead(const boost::system::error_code& error, size_t size);
    void OnTimeout();
    void Dispatch(const InitParseResult& parsed);
    // initAt: when the init message was complete.
    void OpenSession(const InitRequest& init, std::vector<uint8_t> early, std::chrono::steady_clock::time_point initAt);
    void ResumeSession(const InitRequest& init, std::vector<uint8_t> early,
                       std::chrono::steady_clock::time_point initAt);
    void Refuse(const std::string& reason);
    void Finish();

    ServerContext& context_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    std::vector<uint8_t> buffer_;
    size_t have_ = 0;
    ClientAddress client_;
    ConnectionLimits::Slot sourceSlot_;
    ConnectionLimits::Slot initSlot_;
    bool finished_ = false;
};

}  // namespace server
}  // namespace zel
