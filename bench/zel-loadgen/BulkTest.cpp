/*
 * Measures bulk throughput in one direction over parallel connections. RunBulk connects the
 * streams one after another and waits for each greeting, then parks one worker per stream at a
 * StartGate, takes the start time and opens the gate. Each worker sends its own header and moves
 * the full byte count, so the header is inside the measured time and the connection set-up is not.
 * One failed stream is enough to print an error in place of the rate and return 1.
 */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "Protocol.h"
#include "Socket.h"
#include "Tests.h"

namespace loadgen {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

// Holds every stream until all are connected, so the clock measures moving
// bytes and not connection set-up.
class StartGate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void Open() {
        {
            // Setting the flag under the mutex means a worker between testing it and falling
            // asleep cannot miss the notification. A worker that arrives after it finds the flag
            // set and passes straight through.
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

void Upload(int fd, uint64_t bytes) {
    const Header header = MakeHeader(Mode::Sink, bytes);
    WriteAll(fd, &header, sizeof header);
    std::vector<char> chunk(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    while (bytes > 0) {
        const std::size_t now = bytes < kChunk ? bytes : kChunk;
        WriteAll(fd, chunk.data(), now);
        bytes -= now;
    }
    // The last send returns once the bytes are in the local socket buffer. The destination acks
    // only after reading all of them, so waiting here makes the measured time cover delivery.
    unsigned char ack = 0;
    ReadExact(fd, &ack, 1);
    if (ack != kAck) throw std::runtime_error("bad ack");
}

void Download(int fd, uint64_t bytes) {
    const Header header = MakeHeader(Mode::Source, bytes);
    WriteAll(fd, &header, sizeof header);
    std::vector<char> chunk(kChunk);
    while (bytes > 0) {
        const ssize_t got = ::recv(fd, chunk.data(), bytes < kChunk ? bytes : kChunk, 0);
        if (got == 0) throw std::runtime_error("download ended early");
        if (got < 0) throw std::runtime_error("download: receive failed or timed out");
        bytes -= static_cast<uint64_t>(got);
    }
}

}  // namespace

int RunBulk(const std::string& to, Direction direction, int streams, uint64_t bytes) {
    const Endpoint endpoint = ParseEndpoint(to);
    std::vector<Fd> connections;
    for (int i = 0; i < streams; ++i) {
        connections.push_back(Connect(endpoint));
        AwaitGreeting(connections.back().Get());
    }
    StartGate gate;
    std::mutex failureMutex;
    std::string failure;
    std::vector<std::thread> workers;
    for (Fd& connection : connections) {
        const int fd = connection.Get();
        // The descriptor is captured by value because it belongs to one loop pass; the rest is
        // shared by reference and outlives the workers, which are joined below.
        workers.emplace_back([&, fd] {
            gate.Wait();
            // An exception leaving a thread function would end the process, so it is kept as text;
            // if several streams fail, the last one to report wins.
            try {
                direction == Direction::Up ? Upload(fd, bytes) : Download(fd, bytes);
            } catch (const std::exception& error) {
                std::lock_guard<std::mutex> lock(failureMutex);
                failure = error.what();
            }
        });
    }
    const auto started = std::chrono::steady_clock::now();
    gate.Open();
    for (std::thread& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!failure.empty()) {
        std::fprintf(stderr, "bulk: %s\n", failure.c_str());
        return 1;
    }
    // Bytes are per stream: 4 streams of 1e9 bytes in 2 s give 4e9 bytes, 32e9 bits and
    // gbps=16.0000.
    const double total = static_cast<double>(bytes) * streams;
    std::printf("seconds=%.6f gbps=%.4f bytes=%.0f\n", seconds, total * 8 / seconds / 1e9, total);
    return 0;
}

}  // namespace loadgen
