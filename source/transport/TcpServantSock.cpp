#include "transport/TcpServantSock.h"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "buffer/PacketPool.h"
#include "log/Log.h"
#include "platform/Platform.h"
#include "platform/TimeSeam.h"
#include "transport/QueryEndpoint.h"
#include "transport/TransConn.h"
#include "transport/TransError.h"

namespace zel {

using boost::asio::ip::tcp;
using boost::system::error_code;

TcpServantSock::TcpServantSock(boost::asio::io_service& service) : tcp::socket(service), flowTimer(service) {}

// The base closes the system socket without logging; outstanding operations
// then complete as aborted and are dropped.
TcpServantSock::~TcpServantSock() = default;

std::string TcpServantSock::LocalIP() {
    const auto endpoint = QueryEndpoint("TcpServantSock::LocalIP", [this](error_code& e) { return local_endpoint(e); });
    return endpoint ? endpoint->address().to_string() : std::string();
}

unsigned short TcpServantSock::LocalPort() {
    const auto endpoint =
        QueryEndpoint("TcpServantSock::LocalPort", [this](error_code& e) { return local_endpoint(e); });
    return endpoint ? endpoint->port() : 65535;
}

int TcpServantSock::TransType() { return kTransTypeTcp; }

// A socket that is not (or no longer) connected has no remote end: no line.
std::string TcpServantSock::RemoteIP() {
    const auto endpoint = QueryEndpoint(
        "TcpServantSock::RemoteIP", [this](error_code& e) { return remote_endpoint(e); },
        boost::asio::error::not_connected);
    return endpoint ? endpoint->address().to_string() : std::string();
}

unsigned short TcpServantSock::RemotePort() {
    const auto endpoint = QueryEndpoint(
        "TcpServantSock::RemotePort", [this](error_code& e) { return remote_endpoint(e); },
        boost::asio::error::not_connected);
    return endpoint ? endpoint->port() : 65535;
}

const char* TcpServantSock::Family() {
    error_code error;
    const tcp::endpoint endpoint = local_endpoint(error);
    return error ? "v4" : FamilyText(endpoint.address());
}

// ---- receiving

// Reading takes what a readiness wait announced without blocking.
void TcpServantSock::Start(int count) {
    if (!is_open()) return;
    SetNonBlocking();
    for (int i = 0; i < count; ++i) ArmReceive();
}

namespace {

// Inside a catch: the code of what was thrown, or out of memory for
// anything that carries none.
boost::system::error_code StartFailureCode() {
    try {
        throw;
    } catch (const boost::system::system_error& error) {
        return error.code();
    } catch (...) {
        return boost::asio::error::no_memory;
    }
}

}  // namespace

bool TcpServantSock::MoreOfReadFollows() { return ReceivedChunks::MoreOfReadFollows(); }

// The fresh buffers of one scatter read; unused slots stay empty.
struct TcpServantSock::ReceiveBatch {
    explicit ReceiveBatch(size_t width) : width(width) {
        for (size_t i = 0; i < width; ++i) {
            buffers[i] = NewPacket();
            room[i] = boost::asio::mutable_buffer(buffers[i]->tail, buffers[i]->TailRoom());
        }
    }
    const size_t width;
    std::array<PacketPtr, kMaxReceiveWidth> buffers;
    std::array<boost::asio::mutable_buffer, kMaxReceiveWidth> room;
};

// A single-buffer read first waits for readability and only then takes its
// buffer: an idle socket holds no buffer at all.
void TcpServantSock::ArmReceive() {
    if (receiveWidth == 1) {
        async_wait(wait_read, [weak = WeakSelf()](const error_code& error) {
            if (auto self = LiveSocket<TcpServantSock>(error, weak)) OnReadable(self, error);
        });
        return;
    }
    // The batch is about the size of a buffer: its block is pooled as well.
    auto batch = boost::allocate_shared<ReceiveBatch>(PacketAllocator<ReceiveBatch>(), receiveWidth);
    async_receive(batch->room, [weak = WeakSelf(), batch](const error_code& error, size_t bytes) {
        if (auto self = LiveSocket<TcpServantSock>(error, weak)) {
            OnReceived(self, batch->buffers.data(), batch->width, error, bytes);
        }
    });
}

void TcpServantSock::OnReadable(const boost::shared_ptr<TcpServantSock>& self, const error_code& waitError) {
    const PacketPtr buf = NewPacket();
    error_code error = waitError;
    size_t bytes = 0;
    if (!error) bytes = self->receive(boost::asio::mutable_buffer(buf->tail, buf->TailRoom()), 0, error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::interrupted) {
        // Readiness that another read took first: wait again.
        self->ContinueReceiving();
        return;
    }
    OnReceived(self, &buf, 1, error, bytes);
}

void TcpServantSock::OnReceived(const boost::shared_ptr<TcpServantSock>& self, const PacketPtr* buffers,
                                size_t width, const error_code& error, size_t bytes) {
    if (error) {
        // The chain ends here: no further receive.
        if (self->sendTimedOut && error == boost::asio::error::eof) {
            self->EmitError(self, SendError(self->Family(), self->sendTimedOut, self->LocalIP(), self->LocalPort()));
        } else {
            self->EmitError(self, ReceiveError(self->Family(), error, self->LocalIP(), self->LocalPort()));
        }
        return;
    }
    const size_t used = (bytes + QMPacketBuffer::kPayloadRoom - 1) / QMPacketBuffer::kPayloadRoom;
    const bool filledAll = bytes >= width * QMPacketBuffer::kPayloadRoom;
    self->receiveWidth = filledAll ? std::min(2 * width, kMaxReceiveWidth) : std::max<size_t>(used, 1);
    // A single buffer: re-arm before the users see the data, so the socket
    // keeps reading while they work on it. Several: re-arm after, so that
    // whatever a user deferred to the end of this read (posted to the loop)
    // runs before the socket's next completion, an end of stream included.
    const bool rearmFirst = width == 1;
    if (rearmFirst) self->ContinueReceiving();
    EmitBatch(self, buffers, width, bytes);
    if (!rearmFirst && self->is_open()) self->ContinueReceiving();
}

void TcpServantSock::ContinueReceiving() {
    if (receiveHeld) {
        ++parkedChains;
    } else {
        RearmReceive();
    }
}

void TcpServantSock::RearmReceive() {
    try {
        ArmReceive();
    } catch (...) {
        LogStartFailure("async_receive", RemoteIP(), RemotePort());
        stopped = 1;
    }
}

void TcpServantSock::HoldReceive(bool hold) {
    receiveHeld = hold;
    for (; !receiveHeld && parkedChains > 0 && is_open(); --parkedChains) RearmReceive();
}

void TcpServantSock::SetFlowSource(const boost::weak_ptr<TcpServantSock>& source) {
    ReleaseFlowSource();
    flowSource = source;
}

void TcpServantSock::ReleaseFlowSource() {
    if (!flowHolding) return;
    flowHolding = false;
    flowTimer.cancel();
    if (auto source = flowSource.lock()) source->HoldReceive(false);
}

void TcpServantSock::EmitBatch(const boost::shared_ptr<TcpServantSock>& self, const PacketPtr* buffers, size_t width,
                               size_t bytes) {
    size_t filledCount = 0;
    for (; filledCount < width && bytes > 0; ++filledCount) {
        QMPacketBuffer& buf = *buffers[filledCount];
        const size_t filled = std::min(bytes, buf.TailRoom());
        buf.tail += filled;
        bytes -= filled;
    }
    self->EmitRecv(ReceivedChunks(buffers, filledCount, *self), MakeConn(self));
}

// ---- asynchronous sending

void TcpServantSock::Send(PacketPtr buf) {
    if (!buf || buf->Size() == 0) return;
    const size_t waiting = sendQueue.empty() ? 0 : sendQueue.size() - 1;
    if (waiting >= kSendQueueLimit) {
        ReportQueueFull();
        return;
    }
    try {
        sendQueue.push_back(std::move(buf));
    } catch (const std::bad_alloc&) {
        // A buffer that cannot be queued leaves a hole in the stream, as an
        // unstartable write does.
        FailUnstartedSend();
        return;
    }
    if (!writeInFlight) {
        // Buffers of one read go out together, once its last one is here
        // (or right after the read's handler, should it never come).
        if (!MoreOfReadFollows()) {
            WriteFront();
        } else if (sendQueue.size() == 1) {
            boost::asio::post(get_executor(), [weak = WeakSelf()] {
                if (auto self = LiveSocket<TcpServantSock>(error_code(), weak)) self->FlushSends();
            });
        }
    }
    if (!flowHolding && !flowStalled && sendQueue.size() >= kFlowHigh) HoldFlowSource();
}

void TcpServantSock::HoldFlowSource() {
    auto source = flowSource.lock();
    if (!source) return;
    flowHolding = true;
    source->HoldReceive(true);
    ArmFlowCheck();
}

void TcpServantSock::ArmFlowCheck() {
    flowTimer.expires_from_now(TimeSeam::Duration(kFlowStallMs));
    flowTimer.async_wait([weak = WeakSelf(), before = writesDone](const error_code& error) {
        auto self = LiveSocket<TcpServantSock>(error, weak);
        if (!self || error || !self->flowHolding) return;
        if (self->writesDone != before) {
            self->ArmFlowCheck();
            return;
        }
        self->flowStalled = true;
        self->ReleaseFlowSource();
    });
}

// The composed write finishes its buffers whole (or fails) before the next
// write starts, so the peer sees the buffers whole and in call order. What
// waits goes out together: up to kMaxGather buffers per gathered write.
void TcpServantSock::FlushSends() {
    if (!writeInFlight && !sendQueue.empty()) WriteFront();
}

void TcpServantSock::WriteFront() {
    writeInFlight = true;
    try {
        const size_t count = std::min(sendQueue.size(), kMaxGather);
        std::vector<PacketPtr> inFlight(sendQueue.begin(), sendQueue.begin() + static_cast<std::ptrdiff_t>(count));
        std::array<boost::asio::const_buffer, kMaxGather> data;
        for (size_t i = 0; i < count; ++i) data[i] = boost::asio::const_buffer(inFlight[i]->head, inFlight[i]->Size());
        boost::asio::async_write(Stream(), data,
                                 [weak = WeakSelf(), inFlight = std::move(inFlight), epoch = sendEpoch](
                                     const error_code& error, size_t) {
                                     if (auto self = LiveSocket<TcpServantSock>(error, weak)) {
                                         OnWritten(self, epoch, error, inFlight);
                                     }
                                 });
    } catch (...) {
        FailUnstartedSend();
    }
}

// No write started, so no completion will clear the mark: the send fails as
// a failed write does (what waits could only follow the unwritten front),
// reported once, from the loop.
void TcpServantSock::FailUnstartedSend() {
    LogStartFailure("async_send", RemoteIP(), RemotePort());
    const error_code error = StartFailureCode();
    sendQueue.clear();
    ++sendEpoch;
    writeInFlight = false;
    ReleaseFlowSource();
    ReportSendFailure(error);
}

void TcpServantSock::NoteSendFailure(const error_code& error) {
    if (error == boost::asio::error::timed_out) sendTimedOut = error;
}

void TcpServantSock::ReportSendFailure(const error_code& error) {
    NoteSendFailure(error);
    try {
        boost::asio::post(get_executor(), [weak = WeakSelf(), error] {
            auto self = LiveSocket<TcpServantSock>(error_code(), weak);
            if (self) self->EmitError(self, SendError(self->Family(), error, self->LocalIP(), self->LocalPort()));
        });
    } catch (...) {
        // No report can be queued: shutting the socket down still ends it
        // the way a lost peer does, through the receive side's end of file.
        error_code ignored;
        shutdown(shutdown_both, ignored);
    }
}

void TcpServantSock::OnWritten(const boost::shared_ptr<TcpServantSock>& self, uint64_t epoch,
                               const error_code& error, const std::vector<PacketPtr>& written) {
    const bool current = epoch == self->sendEpoch;
    if (error) {
        // What waits could only reach the peer behind a hole: drop it, and
        // report the failure once.
        if (current) {
            self->sendQueue.clear();
            ++self->sendEpoch;
            self->writeInFlight = false;
        }
        self->ReleaseFlowSource();
        self->NoteSendFailure(error);
        self->EmitError(self, SendError(self->Family(), error, self->LocalIP(), self->LocalPort()));
        return;
    }
    if (current) {
        self->sendQueue.erase(self->sendQueue.begin(),
                              self->sendQueue.begin() + static_cast<std::ptrdiff_t>(written.size()));
        self->writeInFlight = false;
        ++self->writesDone;
        self->flowStalled = false;
        if (!self->sendQueue.empty()) self->WriteFront();
        if (self->sendQueue.size() <= kFlowLow) self->ReleaseFlowSource();
    }
    for (const PacketPtr& buf : written) {
        if (buf->Size() > 0) self->EmitSend(static_cast<unsigned int>(buf->Size()), MakeConn(self));
    }
}

// Reported from the loop, not from inside Send, so the owner's error handler
// never runs in the middle of its own Send call.
void TcpServantSock::ReportQueueFull() {
    boost::asio::post(get_executor(), [weak = WeakSelf()] {
        auto self = LiveSocket<TcpServantSock>(error_code(), weak);
        if (!self) return;
        error_code error;
        boost::asio::socket_base::send_buffer_size size;
        self->get_option(size, error);
        const int sendBufferSize = error ? 0 : size.value();
        self->EmitError(self, SendIncompleteError(self->Family(), sendBufferSize, self->LocalIP(), self->LocalPort()));
    });
}

// ---- synchronous sending

int TcpServantSock::SendSync(const PacketPtr& buf) {
    return SendNow(boost::asio::const_buffer(buf->head, buf->Size()));
}

int TcpServantSock::SendSyncGather(const PacketPtr* bufs, size_t count) {
    std::array<boost::asio::const_buffer, kMaxGather> data;
    count = std::min(count, kMaxGather);
    for (size_t i = 0; i < count; ++i) data[i] = boost::asio::const_buffer(bufs[i]->head, bufs[i]->Size());
    // Unused slots are empty and send nothing.
    return SendNow(data);
}

template <typename Buffers>
int TcpServantSock::SendNow(const Buffers& data) {
    return unackedLimit == 0 ? SendSystem(data) : SendWithinLimit(data);
}

// The unacknowledged count only falls between our writes, so a write cut
// to the room left keeps it within the limit until the next one.
template <typename Buffers>
int TcpServantSock::SendWithinLimit(const Buffers& data) {
    size_t unacked = 0;
    // Unknown: the send itself reports what is wrong with the socket.
    if (!platform::UnacknowledgedBytes(native_handle(), unacked)) return SendSystem(data);
    if (unacked >= unackedLimit) return 0;
    size_t room = unackedLimit - unacked;
    std::array<boost::asio::const_buffer, kMaxGather> within;
    size_t count = 0;
    for (auto piece = boost::asio::buffer_sequence_begin(data);
         piece != boost::asio::buffer_sequence_end(data) && count < within.size() && room > 0; ++piece) {
        const boost::asio::const_buffer whole(*piece);
        const size_t size = std::min(whole.size(), room);
        within[count++] = boost::asio::const_buffer(whole.data(), size);
        room -= size;
    }
    const int sent = SendSystem(within);
    if (sent > 0 && platform::UnacknowledgedBytes(native_handle(), unacked)) {
        peakUnacked = std::max(peakUnacked, unacked);
    }
    return sent;
}

template <typename Buffers>
int TcpServantSock::SendSystem(const Buffers& data) {
    try {
        error_code error;
        const size_t sent = send(data, 0, error);
        if (!error) return static_cast<int>(sent);
        NoteSendFailure(error);
        if (!IsSendRetryable(error)) {
            LogSystemFailure("send", boost::system::system_error(error, "send"), RemoteIP(), RemotePort());
        }
        return FailureCode(error, kTransErrSend);
    } catch (...) {
        LogStartFailure("send", RemoteIP(), RemotePort());
        return -1;
    }
}

void TcpServantSock::SetNonBlocking() {
    error_code ignored;
    non_blocking(true, ignored);
}

// ---- options and closing

void TcpServantSock::LogOptionFailure(const char* option, const error_code& error) {
    ZEL_WARN("tcp ip%s socket %s error(%d):%s! localAddr %s:%u, remoteAddr %s:%u", Family(), option, error.value(),
             error.message().c_str(), LocalIP().c_str(), LocalPort(), RemoteIP().c_str(), RemotePort());
}

int TcpServantSock::SetOptions(int bufferSize) {
    if (!is_open()) return 0;
    error_code error;
    set_option(boost::asio::socket_base::receive_buffer_size(bufferSize), error);
    if (error) {
        LogOptionFailure("set_option receive_buffer_size", error);
        return 0;
    }
    boost::asio::socket_base::receive_buffer_size receiveSize;
    get_option(receiveSize, error);
    if (error) LogOptionFailure("get_option receive_buffer_size", error);

    set_option(boost::asio::socket_base::send_buffer_size(bufferSize), error);
    if (error) {
        LogOptionFailure("set_option send_buffer_size", error);
        return 0;
    }
    boost::asio::socket_base::send_buffer_size sendSize;
    get_option(sendSize, error);
    if (error) LogOptionFailure("get_option send_buffer_size", error);

    set_option(tcp::no_delay(true), error);
    if (error) LogOptionFailure("set_option no_delay", error);
    return 1;
}

int TcpServantSock::SetSendCapacity(int bytes) {
    if (!is_open()) return 0;
    error_code error;
    set_option(boost::asio::socket_base::send_buffer_size(platform::SocketBufferRequest(bytes)), error);
    if (!error) return 1;
    LogOptionFailure("set_option send_buffer_size", error);
    return 0;
}

void TcpServantSock::Close() {
    // A write already completed but not yet handled must not pop the new
    // queue; a later Send then fails on the closed socket as it should.
    sendQueue.clear();
    ++sendEpoch;
    writeInFlight = false;
    ReleaseFlowSource();
    if (!is_open()) return;
    error_code error;
    close(error);
    if (error) ZEL_WARN("close tcp socket error(%d):%s!", error.value(), error.message().c_str());
}

// ---- failure texts

void TcpServantSock::LogSystemFailure(const char* operation, const boost::system::system_error& error,
                                      const std::string& remoteIP, unsigned remotePort) {
    ZEL_WARN("boost exception captured(%d): %s; tcp ip%s socket %s error! localAddr %s:%u, remoteAddr %s:%u",
             error.code().value(), error.what(), Family(), operation, LocalIP().c_str(), LocalPort(),
             remoteIP.c_str(), remotePort);
}

void TcpServantSock::LogStartFailure(const char* operation, const std::string& remoteIP, unsigned remotePort) {
    try {
        throw;
    } catch (const boost::system::system_error& error) {
        LogSystemFailure(operation, error, remoteIP, remotePort);
    } catch (const std::exception& error) {
        ZEL_WARN("stl exception captured: %s; tcp ip%s socket %s error! localAddr %s:%u, remoteAddr %s:%u",
                 error.what(), Family(), operation, LocalIP().c_str(), LocalPort(), remoteIP.c_str(), remotePort);
    } catch (...) {
        ZEL_WARN("tcp ip%s socket %s error! localAddr %s:%u, remoteAddr %s:%u", Family(), operation,
                 LocalIP().c_str(), LocalPort(), remoteIP.c_str(), remotePort);
    }
}

}  // namespace zel
