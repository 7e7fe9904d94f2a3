#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/Payload.h"

namespace zeltest {

// Ice protocol 1.0 messages (encoding 1.0) as a client and a server of a
// real Ice connection exchange them: the server's validate-connection, then
// requests and their replies. Request parameters name the size of the reply
// the destination is to send; random parameter bytes are scrubbed of the
// "IceP" magic so no parameter can be taken for a header.
namespace ice {

constexpr size_t kHeaderSize = 14;
constexpr uint8_t kRequest = 0;
constexpr uint8_t kReply = 2;
constexpr uint8_t kValidateConnection = 3;

std::string ValidateConnection();
// A twoway request (id > 0) or a oneway request (id 0) for operation
// "transfer" on identity "faults/sink", with paramBytes random bytes after
// the wanted reply size.
std::string Request(uint32_t requestId, uint32_t replyParamBytes, size_t paramBytes, Payload& random);
// A successful reply to requestId carrying paramBytes random bytes.
std::string Reply(uint32_t requestId, size_t paramBytes, Payload& random);

// Size of the whole message that starts at `at` when its header is there
// (0 while fewer than 14 bytes are at hand).
uint32_t MessageSize(const std::string& stream, size_t at);
uint8_t MessageType(const std::string& stream, size_t at);
// A request's id and the reply parameter size it asks for (the message must be whole).
uint32_t RequestId(const std::string& stream, size_t at);
uint32_t WantedReplyBytes(const std::string& stream, size_t at);

}  // namespace ice
}  // namespace zeltest
