#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/SocketFd.h"
#include "support/WakePipe.h"
#include "support/TunnelWire.h"

namespace zeltest {

// A tunnel server on loopback, on its own thread, scripted per test.
//
//   client                         FakeTunnelServer
//     | -- init (type 1) -------------> |  recorded (InitRecord)
//     | <------------- reply ---------- |  init-ack / close / nothing (InitReply)
//     | <=== relayed bytes, both ways ==>|  echo / sink / forward (Relay)
//
// Like a real server it keeps, per session identity, the whole stream it
// received from the client and the whole stream it produced for the client.
// A resuming init (first-connect 0 + identity) is answered with the count
// the server received, and the server then sends its stream from the
// client's m_byteReceived on, so whatever was lost in a drop arrives again.
//
// A client's close message is recognised at the start of a read, or as the
// exact 14-byte client form at its end; it is recorded, not relayed.
//
// Connections are numbered 0, 1, ... in accept order; sessions 0, 1, ... in
// the order their first connect arrived. kLatest names the newest connection.
class FakeTunnelServer {
public:
    static constexpr size_t kLatest = std::numeric_limits<size_t>::max();
    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

    struct Options {
        Family family = Family::IPv4;
        // SO_RCVBUF of the listener (inherited by accepted sockets); 0 keeps the default.
        int receiveBuffer = 0;
        // Listen on this loopback address instead of the family's (e.g. "127.0.0.2").
        std::string ip;
    };

    struct InitReply {
        enum class Kind { Ack, Close, Nothing };
        Kind kind = Kind::Ack;
        // Identity to assign on a first connect; empty: "fake-session-<n>".
        // A resume is always answered with the identity it presented.
        std::string sessionId;
        bool withPublicAddr = false;
        std::string publicIp;
        uint16_t publicPort = 0;
        // Report this as m_byteReceived instead of the true count. Lower than
        // the truth: the server forgets the bytes above it (as if lost), so a
        // correct resend makes the received stream whole again (use Sink: an
        // echo of the forgotten bytes has already gone out); higher: nothing forgotten.
        std::optional<uint64_t> byteReceived;
        // Added to the reported count (after byteReceived, if set); may be negative.
        int64_t byteReceivedDelta = 0;
        std::string closeReason;  // Kind::Close
        int delayMs = 0;          // wait this long before replying
        // Sent instead of the encoded reply, byte for byte (malformed replies).
        std::optional<std::string> rawReply;
        // Written in the same send right behind the reply; not part of the stream.
        std::string rawAfter;
        // Then these bytes again and again, as fast as the client takes them
        // (an endless reply); not part of the stream. Not with delayMs.
        std::string repeatForever;

        static InitReply Ack() { return InitReply{}; }
        static InitReply Close(const std::string& reason);
        static InitReply Nothing();
    };

    enum class Relay { Echo, Sink, Forward };
    // Close: a FIN, even while reading is paused (unread data then adds a
    // reset behind it); Reset: a reset only.
    enum class Drop { Close, Reset };

    // Ends connection `connection` once that many relayed bytes were received
    // on it (the bytes beyond are discarded, as lost in flight) or sent on it
    // (0: right after the reply went out).
    struct Fault {
        size_t connection = 0;
        uint64_t afterReceived = kNever;
        uint64_t afterSent = kNever;
        Drop how = Drop::Reset;
    };

    struct InitRecord {
        size_t connection = 0;
        InitMessage message;
        std::string raw;  // the whole message as it arrived
    };

    struct CloseRecord {
        size_t connection = 0;
        std::string reason;
    };

    FakeTunnelServer();
    explicit FakeTunnelServer(Options options);
    ~FakeTunnelServer();
    FakeTunnelServer(const FakeTunnelServer&) = delete;
    FakeTunnelServer& operator=(const FakeTunnelServer&) = delete;

    std::string Ip() const;
    uint16_t Port() const { return port_; }

    // --- script (any time; applies to what happens next)
    void SetInitReply(const InitReply& reply);
    void SetInitReplyFor(size_t connection, const InitReply& reply);
    void SetRelay(Relay relay);
    // Forward to a fixed destination; empty ip: to the init message's destination.
    void SetForwardTarget(const std::string& ip, uint16_t port);
    // When the forward destination closes: send a close message with this
    // reason once everything it sent was written (default "destination closed");
    // nullopt: do nothing.
    void SetCloseOnDestinationEof(std::optional<std::string> reason);
    // When the forward destination closes: end the tunnel connection this
    // way once everything (a close message included) was written; nullopt
    // (the default): keep it open.
    void SetDropOnDestinationEof(std::optional<Drop> how);
    void AddFault(const Fault& fault);

    // --- actions (performed on the server thread)
    void DropConnection(size_t connection, Drop how);
    void SendClose(size_t connection, const std::string& reason);
    void SendRaw(size_t connection, const std::string& bytes);
    // Appends to a session's outgoing stream (sent now, and resent after a resume).
    void PushToClient(size_t session, const std::string& bytes);
    void SetReadingPaused(bool paused);

    // --- records
    size_t ConnectionCount() const;
    size_t OpenConnectionCount() const;
    std::vector<InitRecord> Inits() const;
    size_t SessionCount() const;
    std::string SessionId(size_t session) const;
    // Relayed bytes the server holds from the client (after any forgetting).
    std::string Received(size_t session) const;
    uint64_t ReceivedCount(size_t session) const;
    // Everything received on the connection after its init, control bytes included.
    std::string ConnectionBytes(size_t connection) const;
    // Bytes written on the connection so far, control bytes included.
    uint64_t BytesSent(size_t connection) const;
    // The client's address as the server saw it on accept; empty when no such connection.
    std::string PeerIp(size_t connection) const;
    std::vector<CloseRecord> ClientCloses() const;
    // Protocol violations the server saw (malformed init, unknown identity, ...).
    std::vector<std::string> Errors() const;

    // --- waits (bounded; true when the condition held in time)
    bool WaitForConnections(size_t count, int timeoutMs = 5000) const;
    bool WaitForInits(size_t count, int timeoutMs = 5000) const;
    bool WaitForReceived(size_t session, uint64_t bytes, int timeoutMs = 5000) const;
    bool WaitForClientCloses(size_t count, int timeoutMs = 5000) const;
    // Generic: pred is called without the server's lock held.
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000) const;

private:
    struct Session;
    struct Connection;

    void Loop();
    void Wake() const;
    void PollOnce();
    void AcceptAll();
    void ReadFrom(Connection& conn);
    void HandleInitBytes(Connection& conn);
    void StartSession(Connection& conn, const InitMessage& init);
    void QueueReply(Connection& conn, const InitMessage& init);
    void HandleRelayBytes(Connection& conn, std::string chunk);
    void RecordRelayData(Connection& conn, const std::string& data);
    void WriteTo(Connection& conn);
    void ServeDestination(Session& session);
    void OpenDestination(Session& session, const InitMessage& init);
    void EndConnection(Connection& conn, Drop how);
    void RunTimers();
    Connection* FindConnection(size_t connection);
    const Fault* FaultFor(size_t connection) const;
    InitReply ReplyFor(size_t connection) const;
    void AddError(const std::string& text);

    Options options_;
    SocketFd listener_;
    uint16_t port_ = 0;
    WakePipe wake_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    InitReply defaultReply_;
    std::map<size_t, InitReply> replies_;
    Relay relay_ = Relay::Echo;
    std::string forwardIp_;
    uint16_t forwardPort_ = 0;
    std::optional<std::string> destinationEofReason_ = std::string("destination closed");
    std::optional<Drop> destinationEofDrop_;
    std::vector<Fault> faults_;
    bool readingPaused_ = false;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::vector<InitRecord> inits_;
    std::vector<CloseRecord> closes_;
    std::vector<std::string> errors_;
    std::thread thread_;
};

}  // namespace zeltest
