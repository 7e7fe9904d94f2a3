// Loopback throughput of the transport's data path, 256 MB per iteration over
// a connected pair with the socket options every proxied connection gets
// (131072-byte buffers, no-delay), all on one thread as the library's loop is:
//   - plain: raw descriptors, 1920-byte reads and writes, driven by poll on
//     one thread, and for contrast blocking on two threads;
//   - servant: SendSync on one TcpServantSock, the receive loop (fresh buffer
//     per read, RecvSignal with a TransConn) on the other;
//   - servant async: as servant, but with the queued asynchronous Send.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include "buffer/QMPacketBuffer.h"
#include "transport/TcpServantSock.h"
#include "transport/TransConn.h"

namespace {

using boost::asio::ip::tcp;

constexpr size_t kVolume = size_t{256} << 20;
constexpr size_t kChunk = zel::QMPacketBuffer::kPayloadRoom;
constexpr int kSocketBuffer = 131072;
constexpr size_t kAsyncWindow = 64;  // buffers queued ahead by the async sender

void ReportRate(benchmark::State& state) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kVolume / 1e6,
                                                benchmark::Counter::kIsRate);
}

void Configure(int fd) {
    const int size = kSocketBuffer;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A connected pair of raw descriptors on 127.0.0.1.
bool PlainPair(int& writer, int& reader) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    writer = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool connected = ::connect(writer, reinterpret_cast<sockaddr*>(&address), length) == 0;
    reader = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    Configure(writer);
    Configure(reader);
    return connected && reader >= 0;
}

// Writes until the socket is full and reads until it is empty, each when poll
// says it may: the readiness-driven structure of the event loop, without it.
void BM_PlainReadWrite(benchmark::State& state) {
    int writer = -1;
    int reader = -1;
    if (!PlainPair(writer, reader)) {
        state.SkipWithError("no loopback pair");
        return;
    }
    static char out[kChunk];
    static char in[kChunk];
    std::memset(out, 'p', sizeof out);
    for (auto _ : state) {
        size_t sent = 0;
        size_t received = 0;
        while (received < kVolume) {
            pollfd waits[2] = {{writer, static_cast<short>(sent < kVolume ? POLLOUT : 0), 0}, {reader, POLLIN, 0}};
            ::poll(waits, 2, 1000);
            if (waits[0].revents & POLLOUT) {
                for (ssize_t n = 1; n > 0 && sent < kVolume;) {
                    n = ::send(writer, out, std::min(kChunk, kVolume - sent), MSG_NOSIGNAL);
                    if (n > 0) sent += static_cast<size_t>(n);
                }
            }
            if (waits[1].revents & POLLIN) {
                for (ssize_t n = 1; n > 0;) {
                    n = ::recv(reader, in, kChunk, 0);
                    if (n > 0) received += static_cast<size_t>(n);
                }
            }
        }
        benchmark::DoNotOptimize(in[0]);
    }
    ::close(writer);
    ::close(reader);
    ReportRate(state);
}
BENCHMARK(BM_PlainReadWrite)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Blocking write on a thread of its own, blocking read on this one.
void BM_PlainTwoThreads(benchmark::State& state) {
    int writer = -1;
    int reader = -1;
    if (!PlainPair(writer, reader)) {
        state.SkipWithError("no loopback pair");
        return;
    }
    for (int fd : {writer, reader}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    static char in[kChunk];
    for (auto _ : state) {
        std::thread sending([writer] {
            static char out[kChunk];
            for (size_t sent = 0; sent < kVolume;) {
                const ssize_t n = ::send(writer, out, std::min(kChunk, kVolume - sent), MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<size_t>(n);
            }
        });
        for (size_t received = 0; received < kVolume;) {
            const ssize_t n = ::recv(reader, in, kChunk, 0);
            if (n <= 0) break;
            received += static_cast<size_t>(n);
        }
        sending.join();
        benchmark::DoNotOptimize(in[0]);
    }
    ::close(writer);
    ::close(reader);
    ReportRate(state);
}
BENCHMARK(BM_PlainTwoThreads)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// A connected pair of stream sockets on one loop, configured as the session
// configures its sockets; the reader counts what its receive loop delivers.
struct ServantPair {
    boost::asio::io_service loop;
    boost::shared_ptr<zel::TcpServantSock> writer{new zel::TcpServantSock(loop)};
    boost::shared_ptr<zel::TcpServantSock> reader{new zel::TcpServantSock(loop)};
    size_t received = 0;

    ServantPair() {
        tcp::acceptor acceptor(loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        writer->connect(acceptor.local_endpoint());
        acceptor.accept(*reader);
        for (auto* sock : {writer.get(), reader.get()}) {
            sock->SetOptions(kSocketBuffer);
            sock->SetNonBlocking();
        }
        reader->ConnectRecvSlot([this](zel::PacketPtr buf, zel::TransConnPtr) { received += buf->Size(); });
        reader->Start(1);
    }
    void RunUntilReceived(size_t total) {
        while (received < total) loop.run_one();
    }
};

// Writes with SendSync until the socket is full, then waits for it to drain.
struct SyncSender {
    ServantPair& pair;
    zel::PacketPtr chunk = boost::make_shared<zel::QMPacketBuffer>();
    size_t sent = 0;
    size_t target = 0;

    explicit SyncSender(ServantPair& p) : pair(p) {
        std::memset(chunk->tail, 's', kChunk);
        chunk->tail += kChunk;
    }
    void Pump() {
        uint8_t* const payload = chunk->storage + zel::QMPacketBuffer::kHeadRoom;
        while (sent < target) {
            // The rest of the current chunk, no more than the volume left.
            const size_t offset = sent % kChunk;
            chunk->head = payload + offset;
            chunk->tail = payload + std::min(kChunk, offset + (target - sent));
            const int n = pair.writer->SendSync(chunk);
            if (n <= 0) {
                pair.writer->async_wait(tcp::socket::wait_write, [this](const boost::system::error_code&) { Pump(); });
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }
};

void BM_ServantRecvSendSync(benchmark::State& state) {
    ServantPair pair;
    SyncSender sender(pair);
    for (auto _ : state) {
        sender.target += kVolume;
        sender.Pump();
        pair.RunUntilReceived(sender.target);
    }
    if (pair.received != sender.sent) state.SkipWithError("received and sent byte counts differ");
    ReportRate(state);
}
BENCHMARK(BM_ServantRecvSendSync)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps kAsyncWindow buffers queued on the asynchronous Send; a fresh buffer
// per Send, as the session's relay hands over the buffer it received.
void BM_ServantRecvAsyncSend(benchmark::State& state) {
    ServantPair pair;
    size_t queued = 0;
    size_t target = 0;
    std::function<void()> refill = [&] {
        while (queued < target && pair.writer->QueuedSends() < kAsyncWindow) {
            zel::PacketPtr buf = boost::make_shared<zel::QMPacketBuffer>();
            const size_t n = std::min(kChunk, target - queued);
            std::memset(buf->tail, 'a', n);
            buf->tail += n;
            pair.writer->Send(buf);
            queued += n;
        }
    };
    pair.writer->SendSignal.connect([&](unsigned int, zel::TransConnPtr) { refill(); });
    for (auto _ : state) {
        target += kVolume;
        refill();
        pair.RunUntilReceived(target);
    }
    if (pair.received != target) state.SkipWithError("received and sent byte counts differ");
    ReportRate(state);
}
BENCHMARK(BM_ServantRecvAsyncSend)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
