#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Epoll.h"
#include "support/SocketFd.h"

namespace zeltest {

// Many local clients of the library's listeners at once, all driven by the
// calling thread with epoll and non-blocking sockets.
class ClientSwarm {
public:
    enum class Mode {
        kEcho,   // writes its stream and checks the echo byte for byte
        kFlood,  // writes its stream, reads nothing, until the connection fails
        kStall,  // neither reads nor writes until Drain; then reads to the end,
                 // checking the destination's flood stream
    };
    struct Options {
        Mode mode = Mode::kEcho;
        std::vector<uint16_t> ports;  // client i connects to 127.0.0.1:ports[i % size]
        size_t count = 0;
        uint64_t bytesEach = 0;  // kEcho: bytes each way, then close; 0: until the connection ends
        uint64_t window = 64 * 1024;  // kEcho: most bytes under way before the echo returns
        bool holdOpen = false;        // kEcho: a client done stays connected until its peer ends
        // kEcho, kFlood: client i writes the stream seed + i; kStall: every
        // client expects the stream seed.
        uint64_t seed = 0;
    };

    explicit ClientSwarm(const Options& options);
    ClientSwarm(const ClientSwarm&) = delete;
    ClientSwarm& operator=(const ClientSwarm&) = delete;

    // Connects every client, a bounded number at a time; true when all did.
    bool ConnectAll(int timeoutMs);
    // Moves data until every client has ended, timeoutMs passed or stop is
    // set; true when every client ended.
    bool Run(int timeoutMs, const std::atomic<bool>& stop);
    // kStall: the clients read from now on (any thread).
    void Drain() { drain_ = true; }

    size_t Connected() const { return connected_; }
    size_t Open() const { return open_; }
    // kEcho clients whose whole stream came back.
    size_t Completed() const { return completed_; }
    // Clients whose peer ended the connection before they were done.
    size_t EndedEarly() const { return endedEarly_; }
    size_t Corrupted() const { return corrupted_; }
    uint64_t BytesSent() const { return sent_; }
    uint64_t BytesReceived() const { return received_; }

private:
    struct Client {
        SocketFd fd;
        uint64_t sent = 0;
        uint64_t received = 0;
        bool connecting = false;
        bool awaitingWrite = false;
        bool done = false;
    };

    bool StartConnect(size_t index);
    void OnConnected(size_t index);
    void Begin(size_t index);
    void OnEvent(size_t index, uint32_t events);
    // Each returns false when the client is done.
    bool ReadEcho(size_t index);
    bool WriteEcho(size_t index);
    bool WriteFlood(size_t index);
    bool ReadFlood(size_t index);
    void StartDrains();
    void SetInterest(size_t index, uint32_t events);
    void End(size_t index, bool early);

    const Options options_;
    std::vector<Client> clients_;
    Epoll epoll_;
    std::atomic<bool> drain_{false};
    bool drainsStarted_ = false;
    std::atomic<size_t> connected_{0}, open_{0}, completed_{0}, endedEarly_{0}, corrupted_{0};
    std::atomic<uint64_t> sent_{0}, received_{0};
};

}  // namespace zeltest
