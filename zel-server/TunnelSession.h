#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RelayPipe.h"
#include "ServerContext.h"
#include "ServerWire.h"

namespace zel {
namespace server {

// Where a tunnel connection comes from, as this server sees it.
struct ClientAddress {
    std::string text;  // "ip:port" for log lines
    std::string ip;
    uint16_t port = 0;
};

// One tunnelled connection: the destination socket, the tunnel connection
// while one is attached, and a relay pipe each way (up: client to
// destination; down: destination to client, with the resend history when
// the session is not direct).
//
// Life: Start connects the destination and answers the init; a lost tunnel
// connection detaches a resumable session for the resume window (Resume
// attaches the next one), and ends a direct one. The end of the destination
// is passed on as FIN once every byte has gone to the client; a client close
// message ends the session once its bytes have reached the destination.
class TunnelSession final : public std::enable_shared_from_this<TunnelSession>, private RelayPipe::Owner {
public:
    // sessionSlot: the session's place within the bounds; tunnelSlot: the
    // tunnel connection's place among those of its source address.
    TunnelSession(ServerContext& context, boost::asio::ip::tcp::socket tunnel, const InitRequest& init,
                  const boost::asio::ip::tcp::endpoint& destination, ClientAddress client,
                  ConnectionLimits::Slot sessionSlot, ConnectionLimits::Slot tunnelSlot);

    // First connect: connect the destination, answer, relay. early: bytes
    // that came behind the init; initAt: when the init was complete.
    void Start(std::vector<uint8_t> early, std::chrono::steady_clock::time_point initAt);
    // A resuming init on a new connection; runs on Executor().
    void Resume(boost::asio::ip::tcp::socket tunnel, const InitRequest& init, std::vector<uint8_t> early,
                ClientAddress client, ConnectionLimits::Slot tunnelSlot, std::chrono::steady_clock::time_point initAt);

    boost::asio::any_io_executor Executor() const { return executor_; }
    // Whether destination is the one the session was opened for; fixed from
    // construction on, so any thread may ask.
    bool IsFor(const boost::asio::ip::tcp::endpoint& destination) const {
        return destination == destinationEndpoint_;
    }

private:
    void OnDestinationConnected(const boost::system::error_code& error);
    void BeginRelay(bool firstConnection);
    void PrepareTunnel();
    bool WriteControl(const std::vector<uint8_t>& message);
    std::vector<uint8_t> InitAck(const InitRequest& init) const;
    void RefuseResume(boost::asio::ip::tcp::socket tunnel, const char* reason, ConnectionLimits::Slot tunnelSlot);

    bool OnChunk(RelayPipe& pipe, const uint8_t* data, size_t size) override;
    void OnRelayed(RelayPipe& pipe, size_t size) override;
    void OnSourceEnd(RelayPipe& pipe, const boost::system::error_code& error) override;
    void OnSinkError(RelayPipe& pipe, const boost::system::error_code& error) override;
    void OnDrained(RelayPipe& pipe) override;

    // Moves the session on after any event: finishes the tunnel, or ends.
    void Advance();
    void TunnelLost(const std::string& why);
    void DropTunnel();
    void CloseDestination();
    void FinishTunnel();
    void ArmEndTimer();
    void OnEndTimer();
    void InjectFault();
    void End(SessionEnd kind, const std::string& reason);

    const char* Tag() const { return tag_.c_str(); }

    ServerContext& context_;
    boost::asio::any_io_executor executor_;
    std::unique_ptr<boost::asio::ip::tcp::socket> tunnel_;
    boost::asio::ip::tcp::socket destination_;
    boost::asio::ip::tcp::endpoint destinationEndpoint_;
    boost::asio::steady_timer connectTimer_;
    boost::asio::steady_timer endTimer_;
    std::optional<RelayPipe> up_;
    std::optional<RelayPipe> down_;
    InitRequest init_;
    ClientAddress client_;
    ConnectionLimits::Slot sessionSlot_;
    ConnectionLimits::Slot tunnelSlot_;
    std::string id_;
    std::string tag_;
    std::string destinationText_;
    std::vector<uint8_t> early_;
    std::chrono::steady_clock::time_point initAt_;
    uint64_t relayed_ = 0;
    bool direct_;
    bool registered_ = false;
    bool destinationOpen_ = false;
    bool destinationEnded_ = false;
    bool connectTimedOut_ = false;
    bool clientClosing_ = false;
    bool finSent_ = false;
    bool detached_ = false;
    bool faultDone_ = false;
    bool ended_ = false;
};

}  // namespace server
}  // namespace zel
