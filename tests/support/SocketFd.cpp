/*
 * Supplies the owning descriptor type and the plain TCP helpers built on it. Listeners and
 * outgoing connects both turn address text into a sockaddr through MakeAddress and hold the new
 * socket in a SocketFd, so each early exit closes it. Listener setup throws on failure, while a
 * connect that cannot start returns an invalid SocketFd. A second part finds this process's own
 * listeners by matching the kernel's TCP tables with the process's open descriptors.
 */
#include "support/SocketFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace zeltest {

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
    // Without this check, a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        Close();
        fd_ = other.Release();
    }
    return *this;
}

// The caller becomes the owner and must close the descriptor; the destructor then finds -1 and
// does nothing.
int SocketFd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void SocketFd::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second Close harmless; otherwise it could close an unrelated
    // descriptor that was given the same number.
    fd_ = -1;
}

void SocketFd::Reset() {
    if (fd_ < 0) return;
    // Lingering on with a time of zero makes close discard unsent data and abort the connection,
    // so it has to be set before Close.
    linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    Close();
}

std::string LoopbackText(Family family) { return family == Family::IPv4 ? "127.0.0.1" : "::1"; }

namespace {

// Reads errno, so it has to follow the failed call before anything else can change it.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}


}  // namespace

socklen_t MakeAddress(const std::string& ip, uint16_t port, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    // IPv4 is tried first, then IPv6. The family and port are set only once the text parses, and
    // the returned length is the one bind and connect need for that family.
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

SocketFd ListenLoopback(Family family, int receiveBuffer) { return ListenOn(LoopbackText(family), receiveBuffer); }

SocketFd ListenOn(const std::string& ip, int receiveBuffer) {
    sockaddr_storage address;
    // Port 0 lets the system choose a free port; LocalPort tells which one it was.
    socklen_t length = MakeAddress(ip, 0, address);
    if (length == 0) Fail("address " + ip);
    SocketFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) Fail("socket");
    int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receiveBuffer > 0)
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) Fail("bind");
    if (::listen(fd.Get(), 64) != 0) Fail("listen");
    SetNonBlocking(fd.Get());
    return fd;
}

uint16_t LocalPort(int fd) {
    // sockaddr_storage has room for either family, so the family can be read before choosing how
    // to view the address.
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

std::string PeerIp(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::string();
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = address.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
    return ::inet_ntop(address.ss_family, bytes, text, sizeof text) ? text : std::string();
}

uint16_t FreeLoopbackPort() {
    // The probe closes on return, which frees the port for the program that is to use it.
    SocketFd probe = ListenLoopback(Family::IPv4);
    return LocalPort(probe.Get());
}

namespace {

struct ListenEntry {
    ListeningSocket socket;
    // Kept as text, since it is only compared with the text taken from the descriptor links.
    std::string inode;
};

// The address of a /proc/net/tcp{,6} line: 32-bit words in hex, each in
// host byte order, so each word's bytes in memory are the address bytes.
std::string ProcAddressText(Family family, const std::string& hex) {
    unsigned char bytes[16] = {};
    const size_t words = family == Family::IPv4 ? 1 : 4;
    for (size_t i = 0; i < words && hex.size() >= 8 * (i + 1); ++i) {
        // On a little-endian machine "0100007F" becomes the word 0x0100007F, whose bytes in memory
        // are 7F 00 00 01, so 127.0.0.1.
        const uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(8 * i, 8), nullptr, 16));
        std::memcpy(bytes + 4 * i, &word, sizeof word);
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == Family::IPv4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    return text;
}

// Every socket in the listening state, from /proc/net/tcp or tcp6.
std::vector<ListenEntry> ListeningEntries(Family family) {
    constexpr const char* kListenState = "0A";
    std::vector<ListenEntry> entries;
    std::ifstream in(family == Family::IPv4 ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The queue sizes are joined by a colon, as are the timer values, so each pair reads as
        // one field and the inode is the tenth.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != kListenState) continue;
        // The port is plain hex, with no byte swap: "0100007F:1F90" gives port 8080.
        const auto port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        entries.push_back(ListenEntry{{family, ProcAddressText(family, local.substr(0, colon)), port}, inode});
    }
    return entries;
}

// Inodes of this process's sockets.
std::set<std::string> OwnSocketInodes() {
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor can close between listing and reading its link; the error code lets such an
        // entry be skipped instead of throwing.
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // The prefix takes 8 characters and the closing bracket 1: "socket:[12345]" has 14, so 5
        // are taken from position 8, giving "12345".
        if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

}  // namespace

std::vector<ListeningSocket> ListenersOfThisProcess() {
    const std::set<std::string> own = OwnSocketInodes();
    std::vector<ListeningSocket> listeners;
    for (Family family : {Family::IPv4, Family::IPv6}) {
        for (const ListenEntry& entry : ListeningEntries(family)) {
            // The tables also list sockets of other processes; the inode tells which belong to
            // this one.
            if (own.count(entry.inode) > 0) listeners.push_back(entry.socket);
        }
    }
    return listeners;
}

bool ListensInThisProcess(uint16_t port) {
    for (const ListeningSocket& socket : ListenersOfThisProcess()) {
        if (socket.port == port) return true;
    }
    return false;
}

void SetNonBlocking(int fd) {
    // The present flags are read first so that setting O_NONBLOCK keeps the others.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) Fail("fcntl");
}

void SetNoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

SocketFd StartConnect(const std::string& ip, uint16_t port, const std::string& sourceIp) {
    sockaddr_storage address;
    socklen_t length = MakeAddress(ip, port, address);
    if (length == 0) return SocketFd();
    SocketFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) return fd;
    SetNoDelay(fd.Get());
    if (!sourceIp.empty()) {
        sockaddr_storage source;
        // Port 0 fixes only the source address and leaves the source port to the system.
        const socklen_t sourceLength = MakeAddress(sourceIp, 0, source);
        if (sourceLength == 0 || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&source), sourceLength) != 0) {
            return SocketFd();
        }
    }
    // EINPROGRESS is the usual result for a non-blocking socket. The caller waits until it is
    // writable and then asks PendingSocketError for the outcome.
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS)
        return SocketFd();
    return fd;
}

int PendingSocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call may return 0 after a failed connect.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// The steady clock does not jump when the system time is set; only differences between two
// readings mean anything.
int64_t MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace zeltest
