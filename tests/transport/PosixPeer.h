#pragma once

#include <string>

namespace zeltest {

// The far end of a connection under test: a plain blocking socket on the
// test thread, every wait bounded.
class PosixPeer {
public:
    enum class Readiness { kData, kEof, kTimeout, kError };

    PosixPeer() = default;
    explicit PosixPeer(int fd);
    ~PosixPeer();
    PosixPeer(PosixPeer&& other) noexcept;
    PosixPeer& operator=(PosixPeer&& other) noexcept;
    PosixPeer(const PosixPeer&) = delete;
    PosixPeer& operator=(const PosixPeer&) = delete;

    // Connected to ip:port; receiveBuffer > 0 shrinks the receive buffer
    // first, so that a peer that stops reading backs the sender up soon.
    static PosixPeer ConnectTo(const std::string& ip, unsigned short port, int receiveBuffer = 0);
    // An unconnected socket of ip's family, for a Connect that must not need a
    // new descriptor.
    static PosixPeer Unconnected(const std::string& ip);
    bool Connect(const std::string& ip, unsigned short port);

    bool Valid() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    unsigned short LocalPort() const;

    bool WriteAll(const std::string& bytes);
    // Up to n bytes: fewer only when the stream ended, failed or stalled for
    // the 5-second receive timeout.
    std::string ReadExactly(size_t n);
    Readiness WaitReadable(int timeoutMs);
    // Closes with a reset instead of a graceful end.
    void Reset();
    void Close();

private:
    int fd_ = -1;
};

// A plain listening socket for the client socket's tests.
class PosixListener {
public:
    explicit PosixListener(const std::string& ip);
    ~PosixListener();
    PosixListener(const PosixListener&) = delete;
    PosixListener& operator=(const PosixListener&) = delete;

    unsigned short Port() const { return port_; }
    // Waits up to timeoutMs for a connection; an invalid peer when none came.
    PosixPeer Accept(int timeoutMs = 5000);

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// Byte p of the test stream: never periodic on buffer boundaries.
inline char StreamByte(size_t position) { return static_cast<char>(position % 251); }
std::string StreamBytes(size_t from, size_t count);

}  // namespace zeltest
