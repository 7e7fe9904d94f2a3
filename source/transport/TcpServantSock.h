#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/container/deque.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "buffer/QMPacketBuffer.h"
#include "transport/TransSock.h"

namespace zel {

// A connected TCP stream socket with the transport's events.
//
// Receiving: each of the Start(count) chains reads into fresh buffers (up to
// 1920 bytes of tail room each; a single-buffer read takes its buffer only
// once the socket is readable, so an idle socket holds none), re-arms, then
// hands every buffer it filled to RecvSignal in stream order, as one event
// per read; no copy is made. One read scatters into up to kMaxReceiveWidth buffers: the width
// doubles while reads fill every buffer and falls back to what the last read
// used, so a busy stream costs one system call per ~60 KB while an idle
// socket holds a single buffer.
//
// Sending: Send queues buffers and writes them whole and in call order, up to
// kMaxGather with one gathered write (one write in flight); buffers sent while
// more of the same read follow wait for its last one. SendSignal reports each
// buffer once it is fully written; a socket error gives one ErrorSignal and
// drops what still waits. SendSync (and SendSyncGather) is the non-blocking
// alternative that returns at once.
class TcpServantSock : public TransSock, public boost::asio::ip::tcp::socket {
public:
    // Buffers that may wait behind the one being written; beyond it, Send
    // reports kTransErrSendIncomplete and drops the buffer.
    static constexpr size_t kSendQueueLimit = 5000;

    explicit TcpServantSock(boost::asio::io_service& service);
    virtual ~TcpServantSock();

    // Endpoint texts; "" / 65535 when unreadable (logged, except RemoteIP and
    // RemotePort of a socket that is not connected).
    std::string LocalIP() override;
    unsigned short LocalPort() override;
    int TransType() override;
    std::string RemoteIP() override;
    unsigned short RemotePort() override;
    // Queues the buffer's data [head, tail) for writing; the outcome arrives as
    // SendSignal or ErrorSignal. An empty buffer sends and reports nothing.
    void Send(PacketPtr buf) override;
    // Both socket buffer sizes (as given: Linux keeps twice as much) and
    // no-delay; 1 when both sizes were set.
    int SetOptions(int bufferSize) override;
    // A send buffer that holds `bytes` in the kernel, as the system reports
    // it (what Windows means by the size); 1 when it was set.
    int SetSendCapacity(int bytes);
    // Starts count receive chains on an open socket (and makes it
    // non-blocking).
    void Start(int count) override;

    // One non-blocking send of the buffer's data: bytes the system took
    // (possibly fewer), kTransErrPeerGone, kTransErrSend, or -1. The buffer is
    // not changed.
    int SendSync(const PacketPtr& buf);
    // SendSync of the data of count buffers in order with one gathered system
    // call (at most kMaxGather are taken): total bytes taken, or a code as
    // for SendSync.
    static constexpr size_t kMaxGather = 64;
    int SendSyncGather(const PacketPtr* bufs, size_t count);
    void SetNonBlocking();
    // Caps the bytes in flight: SendSync and SendSyncGather take no more
    // than keeps what the peer has not acknowledged within limit, and take
    // nothing (0) while it is reached (0: no cap). A readiness wait then
    // ends once acknowledgements make room: the limit must exceed two thirds
    // of the send buffer, which is where the kernel reports room again.
    void LimitUnacked(size_t limit) { unackedLimit = limit; }
    // The most unacknowledged bytes seen right after a capped write.
    size_t PeakUnacked() const { return peakUnacked; }
    // Closes the system socket (logging a failure) and drops waiting sends.
    void Close();

    // Buffers queued by Send and not yet fully written.
    size_t QueuedSends() const { return sendQueue.size(); }
    // Starts writing what Send holds for the rest of a read: before a
    // control message of that read is acted on.
    void FlushSends();

    // Pauses reading while held; a read already under way still arrives.
    void HoldReceive(bool hold);
    // Flow control of a relay: while this socket's Send queue holds
    // kFlowHigh buffers or more, source stops reading, and resumes once the
    // queue is down to kFlowLow. Without it a fast sender would fill the
    // queue to its limit and end the connection. A peer that takes nothing
    // for kFlowStallMs counts as stopped: source reads again (and the queue
    // limit applies) until a write completes.
    static constexpr size_t kFlowHigh = 64;
    static constexpr size_t kFlowLow = 16;
    static constexpr uint32_t kFlowStallMs = 500;
    void SetFlowSource(const boost::weak_ptr<TcpServantSock>& source);

    static constexpr size_t kMaxReceiveWidth = 32;
    // True on the loop thread while the chunks of one read are handed on
    // (ReceivedChunks::ForEach) and more of them follow: a receiver may hold
    // its writes back and gather them once the last one arrives.
    static bool MoreOfReadFollows();

protected:
    boost::asio::ip::tcp::socket& Stream() { return *this; }
    const char* Family();
    // Inside a catch block: logs the exception of starting `operation` in the
    // stream socket's fixed shapes.
    void LogStartFailure(const char* operation, const std::string& remoteIP, unsigned remotePort);

private:
    template <typename Buffers>
    int SendNow(const Buffers& data);
    template <typename Buffers>
    int SendWithinLimit(const Buffers& data);
    template <typename Buffers>
    int SendSystem(const Buffers& data);
    struct ReceiveBatch;
    void ArmReceive();
    void RearmReceive();
    // Re-arms the chain, or parks it while reading is held.
    void ContinueReceiving();
    static void OnReadable(const boost::shared_ptr<TcpServantSock>& self, const boost::system::error_code& waitError);
    static void OnReceived(const boost::shared_ptr<TcpServantSock>& self, const PacketPtr* buffers, size_t width,
                           const boost::system::error_code& error, size_t bytes);
    // Hands the filled buffers of one read to RecvSignal in one event.
    static void EmitBatch(const boost::shared_ptr<TcpServantSock>& self, const PacketPtr* buffers, size_t width,
                          size_t bytes);
    void WriteFront();
    void ReleaseFlowSource();
    void HoldFlowSource();
    void ArmFlowCheck();
    static void OnWritten(const boost::shared_ptr<TcpServantSock>& self, uint64_t epoch,
                          const boost::system::error_code& error, const std::vector<PacketPtr>& written);
    void ReportQueueFull();
    void FailUnstartedSend();
    // Reports a send that failed without a completion, once, from the loop.
    void ReportSendFailure(const boost::system::error_code& error);
    void LogSystemFailure(const char* operation, const boost::system::system_error& error,
                          const std::string& remoteIP, unsigned remotePort);
    void LogOptionFailure(const char* option, const boost::system::error_code& error);
    // A send the kernel timed out ends the connection; the end of stream the
    // receive side then reads is only its echo.
    void NoteSendFailure(const boost::system::error_code& error);

    // Front: the buffer being written.
    // Empty on an idle socket, and then without memory (std::deque keeps
    // some 600 bytes even empty).
    boost::container::deque<PacketPtr> sendQueue;
    // Bumped when the queue is dropped, so that a write completing after that
    // does not touch the new queue.
    uint64_t sendEpoch = 0;
    bool writeInFlight = false;
    // Buffers of the next read.
    size_t receiveWidth = 1;
    bool receiveHeld = false;
    // Receive chains that ended a read while held, re-armed on release.
    int parkedChains = 0;
    boost::weak_ptr<TcpServantSock> flowSource;
    bool flowHolding = false;
    bool flowStalled = false;
    // Write completions so far; the stall check compares them.
    uint64_t writesDone = 0;
    boost::asio::deadline_timer flowTimer;
    size_t unackedLimit = 0;
    size_t peakUnacked = 0;
    boost::system::error_code sendTimedOut;
};

}  // namespace zel
