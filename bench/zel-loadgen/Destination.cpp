/*
 * Accepts connections on each given address and serves each on a detached thread with its own
 * scratch buffer. Serve sends the greeting, reads one header and hands the connection to Echo,
 * Sink or Source, which run until the client closes or an error is thrown. Errors end only the
 * connection they occur on.
 */
#include "Destination.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>

#include "Protocol.h"
#include "Socket.h"

namespace loadgen {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr int kBacklog = 4096;

// Reads until the client closes; what it sends after the test is ignored.
void DrainUntilClosed(int fd, char* scratch) {
    while (::recv(fd, scratch, kChunk, 0) > 0) {
    }
}

// A close and a receive error both end the echo quietly; a failed write throws to Serve.
void Echo(int fd, char* scratch) {
    for (;;) {
        const ssize_t got = ::recv(fd, scratch, kChunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        WriteAll(fd, scratch, static_cast<std::size_t>(got));
    }
}

void Sink(int fd, uint64_t bytes, char* scratch) {
    while (bytes > 0) {
        const ssize_t got = ::recv(fd, scratch, bytes < kChunk ? bytes : kChunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("sink: connection ended early");
        bytes -= static_cast<uint64_t>(got);
    }
    // Sent only when the count has reached zero, since the uploading client stops its clock on
    // this byte.
    WriteAll(fd, &kAck, 1);
    DrainUntilClosed(fd, scratch);
}

// Overwrites the whole scratch buffer, which must hold kChunk bytes, with a fixed pattern and
// sends it repeatedly; the last piece is cut to the bytes left.
void Source(int fd, uint64_t bytes, char* scratch) {
    for (std::size_t i = 0; i < kChunk; ++i) scratch[i] = static_cast<char>(i * 131 + 7);
    while (bytes > 0) {
        const std::size_t now = bytes < kChunk ? bytes : kChunk;
        WriteAll(fd, scratch, now);
        bytes -= now;
    }
    // The client decides when the connection ends. Closing here with its input still unread could
    // reset the connection and lose data it has not yet received.
    DrainUntilClosed(fd, scratch);
}

// Owns the connection by value, so the descriptor is closed on every way out, including after an
// exception.
void Serve(Fd connection) {
    std::vector<char> scratch(kChunk);
    try {
        SetNoDelay(connection.Get());
        // Must go out before the header is read: the client holds its header back until it has
        // seen this byte, so the other order would leave both ends waiting.
        WriteAll(connection.Get(), &kGreeting, 1);
        Header header{};
        ReadExact(connection.Get(), &header, sizeof header);
        if (header.magic != kMagic) throw std::runtime_error("bad header");
        switch (static_cast<Mode>(header.mode)) {
            // Echo ignores the byte count in the header; clients send 0 there.
            case Mode::Echo: Echo(connection.Get(), scratch.data()); break;
            case Mode::Sink: Sink(connection.Get(), header.bytes, scratch.data()); break;
            case Mode::Source: Source(connection.Get(), header.bytes, scratch.data()); break;
            default: throw std::runtime_error("unknown mode");
        }
    } catch (const std::exception& error) {
        // A client that simply went away (setup test, idle test) is normal;
        // only a header problem points at a relay that corrupts data.
        if (std::string(error.what()).find("header") != std::string::npos ||
            std::string(error.what()).find("mode") != std::string::npos)
            std::fprintf(stderr, "destination: %s\n", error.what());
    }
}

void AcceptLoop(Fd listener) {
    for (;;) {
        const int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
            std::perror("destination: accept");
            return;
        }
        // The Fd moves into the new thread, so this loop keeps no claim on the descriptor and is
        // free to accept the next client.
        std::thread(Serve, Fd(fd)).detach();
    }
}

}  // namespace

int RunDestination(const std::vector<std::string>& listenOn) {
    std::vector<std::thread> loops;
    // Listen runs on this thread before the accept loop starts, so the line printed below appears
    // only once every address is bound. Scripts can wait for it, which is why it is flushed.
    for (const std::string& text : listenOn) loops.emplace_back(AcceptLoop, Listen(ParseEndpoint(text), kBacklog));
    std::printf("listening\n");
    std::fflush(stdout);
    for (std::thread& loop : loops) loop.join();
    // Reached only after every accept loop has given up on an error, hence the failure code.
    return 1;
}

}  // namespace loadgen
