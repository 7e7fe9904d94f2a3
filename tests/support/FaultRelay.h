#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "support/SocketFd.h"

namespace zeltest {

// A TCP relay on 127.0.0.1 that plays the wire between a client and a
// target, on threads of its own: each accepted connection is connected
// onward to the target and bytes are forwarded both ways, until a planned
// fault cuts it (FIN or RST at an exact byte offset: every byte before the
// offset reaches its end first, the reset only once the relay's send buffers
// have drained, within a bound), stalls it, or until either end closes (a
// FIN is passed on as a FIN, a reset or a failure as a reset).
//
// Buffering, so that it models a wire rather than a store: one buffer of
// kChunkBytes per direction, refilled only once it has been passed on, plus
// the kernel buffers of the relay's own two sockets, set to kSocketBuffer
// (SO_RCVBUF and SO_SNDBUF; Linux doubles the figure for its bookkeeping).
// Delay and piece limit apply to every connection.
class FaultRelay {
public:
    // kUp: from the accepted (client) side to the target; kDown: back.
    enum class Direction { kUp, kDown };
    enum class Action { kFin, kRst, kStall };
    struct Fault {
        size_t connection = 0;    // counted from the last Plan: 0 is the next one accepted
        Direction direction = Direction::kUp;
        uint64_t afterBytes = 0;  // bytes passed on in that direction before the fault
        Action action = Action::kFin;
        int stallMs = 0;          // kStall: how long that direction stops moving
    };
    static constexpr int kSocketBuffer = 16384;
    static constexpr size_t kChunkBytes = 16384;

    FaultRelay(const std::string& targetIp, uint16_t targetPort);
    ~FaultRelay();
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    uint16_t Port() const { return port_; }
    // Faults for the connections accepted from now on; connection numbers restart at 0.
    void Plan(std::vector<Fault> faults);
    // Every chunk is held this long before it is passed on (0: none): a
    // latency that also bounds the rate at one chunk per delay.
    void SetDelay(int ms) { delayMs_ = ms; }
    // Every send passes at most this many bytes of a chunk (0: the whole chunk).
    void SetPieceLimit(size_t bytes) { pieceLimit_ = bytes; }

    // Connections accepted and faults carried out since the last Plan.
    size_t Accepted();
    size_t FaultsDone();
    // Bytes passed on in a direction by a connection counted from the last Plan (0 when unknown).
    uint64_t Forwarded(size_t connection, Direction direction);
    // Waits (bounded) until every connection has ended.
    bool WaitIdle(int timeoutMs);

private:
    struct Link;
    struct Flow;

    void AcceptLoop();
    void Start(SocketFd client);
    void Serve(Link& link);
    bool Step(Flow& flow);
    void CarryOut(Link& link, Flow& flow);
    void Cut(Link& link, Action how);
    void ReapFinished();
    SocketFd ConnectTarget() const;

    const std::string targetIp_;
    const uint16_t targetPort_;
    SocketFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> delayMs_{0};
    std::atomic<size_t> pieceLimit_{0};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Fault> plan_;
    size_t planBase_ = 0;   // accept count at the last Plan
    size_t accepted_ = 0;   // connections accepted over the relay's life
    size_t faultsDone_ = 0; // since the last Plan
    std::vector<std::unique_ptr<Link>> links_;
    std::thread acceptor_;
};

}  // namespace zeltest
