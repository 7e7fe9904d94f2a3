#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "buffer/QMPacketBuffer.h"
#include "transport/TransSock.h"

namespace zel {

// A connected TCP stream socket with the transport's events.
//
// Receiving: each of the Start(count) chains reads into a fresh buffer (up to
// its 1920 bytes of tail room), re-arms with the next fresh buffer, then
// hands the buffer it read into to RecvSignal; no copy is made.
//
// Sending: Send queues buffers and writes them one at a time, each whole and
// in call order (one write in flight). SendSignal reports each buffer once it
// is fully written; a socket error gives one ErrorSignal and drops what still
// waits. SendSync is the non-blocking alternative that returns at once.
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
    // Both socket buffer sizes and no-delay; 1 when both sizes were set.
    int SetOptions(int bufferSize) override;
    // Starts count receive chains on an open socket.
    void Start(int count) override;

    // One non-blocking send of the buffer's data: bytes the system took
    // (possibly fewer), kTransErrPeerGone, kTransErrSend, or -1. The buffer is
    // not changed.
    int SendSync(const PacketPtr& buf);
    void SetNonBlocking();
    // Closes the system socket (logging a failure) and drops waiting sends.
    void Close();

    // Buffers queued by Send and not yet fully written.
    size_t QueuedSends() const { return sendQueue.size(); }

protected:
    boost::asio::ip::tcp::socket& Stream() { return *this; }
    const char* Family();
    // Inside a catch block: logs the exception of starting `operation` in the
    // stream socket's fixed shapes.
    void LogStartFailure(const char* operation, const std::string& remoteIP, unsigned remotePort);

private:
    void ArmReceive();
    static void OnReceived(const boost::shared_ptr<TcpServantSock>& self, const PacketPtr& buf,
                           const boost::system::error_code& error, size_t bytes);
    void WriteFront();
    static void OnWritten(const boost::shared_ptr<TcpServantSock>& self, uint64_t epoch,
                          const boost::system::error_code& error, size_t bytes);
    void ReportQueueFull();
    void LogSystemFailure(const char* operation, const boost::system::system_error& error,
                          const std::string& remoteIP, unsigned remotePort);
    void LogOptionFailure(const char* option, const boost::system::error_code& error);

    // Front: the buffer being written.
    std::deque<PacketPtr> sendQueue;
    // Bumped when the queue is dropped, so that a write completing after that
    // does not touch the new queue.
    uint64_t sendEpoch = 0;
};

}  // namespace zel
