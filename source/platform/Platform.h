#pragma once

// The few operating-system services the library needs beyond Boost.Asio,
// named after what the library expects of them.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <sys/socket.h>

namespace zel {
namespace platform {

// System error numbers the library tells apart, with their Linux values.
constexpr int kErrConnAborted = ECONNABORTED;
constexpr int kErrConnReset = ECONNRESET;
constexpr int kErrNotConnected = ENOTCONN;
constexpr int kErrWouldBlock = EWOULDBLOCK;
constexpr int kErrTryAgain = EAGAIN;
constexpr int kErrInterrupted = EINTR;
constexpr int kErrOperationAborted = ECANCELED;

// Socket address families as stored in sockaddr_storage.
constexpr int kFamilyInet = AF_INET;
constexpr int kFamilyInet6 = AF_INET6;

// The value to give SO_SNDBUF / SO_RCVBUF for a buffer that holds
// `effective` bytes, as Windows means a size: Linux doubles what it is given
// (the other half pays for its bookkeeping).
int SocketBufferRequest(int effective);

// Bytes written to a connected TCP socket that its peer has not yet
// acknowledged (sent or not); false when the system cannot tell.
bool UnacknowledgedBytes(int socket, size_t& bytes);

// Identifier of the calling thread as the system numbers it.
int CurrentThreadId();

// Broken-down local time of a UTC instant (seconds since 1970).
std::tm LocalTime(std::time_t utcSeconds);

// Path of the file that holds this library's code; empty if unknown.
std::string ModulePath();

// The four numbers of the file version that the build stamps into the
// library's ".zel_version" section, read back from the module file.
struct FileVersion {
    unsigned major = 0, minor = 0, patch = 0, tweak = 0;
};
bool ReadFileVersion(const std::string& modulePath, FileVersion& version);

// Name of the platform the library was built for ("Linux").
const char* PlatformName();

// The IPv4 addresses this host's name resolves to, in resolver order, as
// dotted text. Thread-safe.
enum class HostLookup { kOk, kNoHostName, kNoHostEntry };
HostLookup HostIPv4Addresses(std::list<std::string>& out);

}  // namespace platform
}  // namespace zel
