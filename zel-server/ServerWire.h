#pragma once

// The server's side of the tunnel protocol, on the library's record types:
//
//   client                               zel-server
//     | -- init (first connect) -------> |  ParseInitMessage; policy, token
//     |                                  |  connect destination
//     | <------- init-ack (identity) --- |  BuildInitAckMessage
//     | <========== raw relay =========> |
//     | -- close ----------------------> |  client done
//     | <-- FIN ------------------------ |  destination done, all data sent
//   resume: init (first connect 0, identity, its received count, and the
//           extra data again when the server requires a token)
//     | <-- init-ack (our received count), then the bytes it lacks
//     | <-- close "data lost" / "unknown session" when that cannot be

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace server {

struct InitRequest {
    bool firstConnect = true;
    uint64_t byteReceived = 0;
    bool directChannel = false;
    uint16_t destPort = 0;
    std::string destIp;
    // Extra data on a first connect, the identity on a resume; none when the
    // message ended after the address text.
    std::optional<std::string> tail;
    // A resume may carry the first connect's extra data behind the identity,
    // length-prefixed like it: the token of a server that requires one.
    std::optional<std::string> resumeExtra;
};

enum class InitParseStatus { kNeedMore, kBad, kDone };

struct InitParseResult {
    InitParseStatus status = InitParseStatus::kNeedMore;
    // kDone: bytes the message took; kNeedMore: the whole message's size
    // once its header is in (0 before).
    size_t length = 0;
    std::string error;  // kBad
    InitRequest init;   // kDone
};

// Reads the init message at the start of data, however the bytes were cut
// into reads. Anything but a well-formed init of at most maxBody body bytes
// is kBad with a reason fit for a log line.
InitParseResult ParseInitMessage(const uint8_t* data, size_t size, size_t maxBody);

// Header and body of the init-ack.
std::vector<uint8_t> BuildInitAckMessage(const InitRequest& init, uint64_t byteReceived, const std::string& sessionId,
                                         const std::string& publicIp, uint16_t publicPort);

// A close message carrying reason (cut to 255 bytes).
std::vector<uint8_t> BuildCloseMessage(const std::string& reason);

// True when a chunk from the client opens with a close message.
bool StartsWithCloseMessage(const uint8_t* data, size_t size);
// The reason of the close message at the start of data ("" when none).
std::string CloseMessageReason(const uint8_t* data, size_t size);

}  // namespace server
}  // namespace zel
