#include "transport/TcpServantSock.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "log/Log.h"
#include "transport/TransConn.h"
#include "transport/TransError.h"

namespace zel {

using boost::asio::ip::tcp;
using boost::system::error_code;

TcpServantSock::TcpServantSock(boost::asio::io_service& service) : tcp::socket(service) {}

// The base closes the system socket without logging; outstanding operations
// then complete as aborted and are dropped.
TcpServantSock::~TcpServantSock() = default;

std::string TcpServantSock::LocalIP() {
    error_code error;
    const tcp::endpoint endpoint = local_endpoint(error);
    if (error) {
        ZEL_WARN("TcpServantSock::LocalIP error(%d):%s! ", error.value(), error.message().c_str());
        return std::string();
    }
    return endpoint.address().to_string();
}

unsigned short TcpServantSock::LocalPort() {
    error_code error;
    const tcp::endpoint endpoint = local_endpoint(error);
    if (error) {
        ZEL_WARN("TcpServantSock::LocalPort error(%d):%s! ", error.value(), error.message().c_str());
        return 65535;
    }
    return endpoint.port();
}

int TcpServantSock::TransType() { return kTransTypeTcp; }

std::string TcpServantSock::RemoteIP() {
    error_code error;
    const tcp::endpoint endpoint = remote_endpoint(error);
    if (error) {
        if (error != boost::asio::error::not_connected) {
            ZEL_WARN("TcpServantSock::RemoteIP error(%d):%s! ", error.value(), error.message().c_str());
        }
        return std::string();
    }
    return endpoint.address().to_string();
}

unsigned short TcpServantSock::RemotePort() {
    error_code error;
    const tcp::endpoint endpoint = remote_endpoint(error);
    if (error) {
        if (error != boost::asio::error::not_connected) {
            ZEL_WARN("TcpServantSock::RemotePort error(%d):%s! ", error.value(), error.message().c_str());
        }
        return 65535;
    }
    return endpoint.port();
}

const char* TcpServantSock::Family() {
    error_code error;
    const tcp::endpoint endpoint = local_endpoint(error);
    return error ? "v4" : FamilyText(endpoint.address());
}

// ---- receiving

void TcpServantSock::Start(int count) {
    if (!is_open()) return;
    for (int i = 0; i < count; ++i) ArmReceive();
}

void TcpServantSock::ArmReceive() {
    PacketPtr buf = boost::make_shared<QMPacketBuffer>();
    const boost::asio::mutable_buffer room(buf->tail, buf->TailRoom());
    async_receive(room, [weak = WeakSelf(), buf = std::move(buf)](const error_code& error, size_t bytes) {
        if (auto self = LiveSocket<TcpServantSock>(error, weak)) OnReceived(self, buf, error, bytes);
    });
}

void TcpServantSock::OnReceived(const boost::shared_ptr<TcpServantSock>& self, const PacketPtr& buf,
                                const error_code& error, size_t bytes) {
    if (error) {
        // The chain ends here: no further receive.
        self->EmitError(self, ReceiveError(self->Family(), error, self->LocalIP(), self->LocalPort()));
        return;
    }
    // Re-arm before the users see the data, so the socket keeps reading
    // while they work on it.
    try {
        self->ArmReceive();
    } catch (...) {
        self->LogStartFailure("async_receive", self->RemoteIP(), self->RemotePort());
        self->stopped = 1;
    }
    if (bytes <= buf->TailRoom()) buf->tail += bytes;
    self->EmitRecv(buf, MakeConn(self));
}

// ---- asynchronous sending

void TcpServantSock::Send(PacketPtr buf) {
    if (!buf || buf->Size() == 0) return;
    const size_t waiting = sendQueue.empty() ? 0 : sendQueue.size() - 1;
    if (waiting >= kSendQueueLimit) {
        ReportQueueFull();
        return;
    }
    sendQueue.push_back(std::move(buf));
    if (sendQueue.size() == 1) WriteFront();
}

// The composed write finishes the whole buffer (or fails) before the next one
// starts, so the peer sees the buffers whole and in call order.
void TcpServantSock::WriteFront() {
    const PacketPtr& buf = sendQueue.front();
    try {
        boost::asio::async_write(Stream(), boost::asio::const_buffer(buf->head, buf->Size()),
                                 [weak = WeakSelf(), buf, epoch = sendEpoch](const error_code& error, size_t bytes) {
                                     if (auto self = LiveSocket<TcpServantSock>(error, weak)) {
                                         OnWritten(self, epoch, error, bytes);
                                     }
                                 });
    } catch (...) {
        // The buffer stays at the front unwritten: nothing behind it may
        // overtake it, and once the queue is full Send says so.
        LogStartFailure("async_send", RemoteIP(), RemotePort());
    }
}

void TcpServantSock::OnWritten(const boost::shared_ptr<TcpServantSock>& self, uint64_t epoch,
                               const error_code& error, size_t bytes) {
    const bool current = epoch == self->sendEpoch;
    if (error) {
        // What waits could only reach the peer behind a hole: drop it, and
        // report the failure once.
        if (current) {
            self->sendQueue.clear();
            ++self->sendEpoch;
        }
        self->EmitError(self, SendError(self->Family(), error, self->LocalIP(), self->LocalPort()));
        return;
    }
    if (current) {
        self->sendQueue.pop_front();
        if (!self->sendQueue.empty()) self->WriteFront();
    }
    if (bytes > 0) self->EmitSend(static_cast<unsigned int>(bytes), MakeConn(self));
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
    try {
        error_code error;
        const size_t sent = send(boost::asio::const_buffer(buf->head, buf->Size()), 0, error);
        if (!error) return static_cast<int>(sent);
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

void TcpServantSock::Close() {
    // A write already completed but not yet handled must not pop the new
    // queue; a later Send then fails on the closed socket as it should.
    sendQueue.clear();
    ++sendEpoch;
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
