#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/SocketFd.h"

namespace zeltest {

// A blocking TCP client for tests, every operation bounded by a timeout.
class LoopbackClient {
public:
    LoopbackClient() = default;
    // Connects at once; Connected() tells whether it worked.
    LoopbackClient(const std::string& ip, uint16_t port, int timeoutMs = 5000);

    bool Connect(const std::string& ip, uint16_t port, int timeoutMs = 5000);
    // Connect from a chosen local address (127.0.0.2, say), as another host would.
    bool ConnectFrom(const std::string& sourceIp, const std::string& ip, uint16_t port, int timeoutMs = 5000);
    bool Connected() const { return fd_.Valid(); }
    int Fd() const { return fd_.Get(); }

    // True when all bytes were written in time.
    bool WriteAll(const std::string& bytes, int timeoutMs = 5000);
    // Appends to out until it holds `count` more bytes, EOF or the timeout; true when count arrived.
    bool ReadExactly(size_t count, std::string& out, int timeoutMs = 5000);
    std::string ReadExactly(size_t count, int timeoutMs = 5000);
    // Reads until EOF (true) or the timeout / maxBytes (false).
    bool ReadUntilEof(std::string& out, int timeoutMs = 5000, size_t maxBytes = 64u << 20);
    // Reads until `marker` is in the received text (true), or EOF / timeout / maxBytes.
    bool ReadUntil(const std::string& marker, std::string& out, int timeoutMs = 5000, size_t maxBytes = 65536);
    // Whatever arrives within timeoutMs (at least one read when data is ready).
    std::string ReadSome(int timeoutMs = 1000);
    // True when the peer closed (EOF or reset) within the timeout; data read meanwhile is discarded.
    bool WaitForClose(int timeoutMs = 5000);
    void Close() { fd_.Close(); }
    // Shuts both directions down, keeping the descriptor: a read or write
    // blocked in another thread returns at once.
    void ShutDown();
    void Reset() { fd_.Reset(); }

private:
    // One read of at most `limit` bytes; -1 timeout, 0 EOF/error, else bytes appended.
    long ReadOnce(std::string& out, size_t limit, int64_t deadline);

    SocketFd fd_;
    bool eof_ = false;
};

}  // namespace zeltest
