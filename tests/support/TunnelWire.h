#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The tunnel protocol as the fake peers speak it: written here from the
// message layout alone, on purpose sharing nothing with the library, so a
// wrong byte on either side shows up as a mismatch. Byte strings are
// std::string (binary safe). All integers big-endian.
namespace zeltest {

constexpr char kWireMagic[] = "KX_PROXY";
constexpr size_t kWireHeaderSize = 12;
constexpr uint16_t kWireInit = 1;
constexpr uint16_t kWireInitAck = 2;
constexpr uint16_t kWireClose = 10;

struct WireHeader {
    uint16_t type = 0;
    uint16_t length = 0;
};

struct InitMessage {
    bool firstConnect = true;
    uint64_t byteReceived = 0;
    bool directChannel = false;
    uint16_t destPort = 0;
    std::string destIp;
    // The length-prefixed tail: extra data on a first connect, the identity
    // on a resume. hasTail false: the message ended after the address text.
    bool hasTail = false;
    std::string tail;
    // A resume's extra data behind the identity, length-prefixed too.
    bool hasResumeExtra = false;
    std::string resumeExtra;
};

struct InitAckMessage {
    uint8_t firstConnect = 1;
    uint64_t byteReceived = 0;
    uint8_t directChannel = 0;
    std::string sessionId;
    bool hasPublicAddr = false;
    std::string publicIp;
    uint16_t publicPort = 0;
};

void PutU16(std::string& out, uint16_t value);
void PutU64(std::string& out, uint64_t value);
uint16_t GetU16(const std::string& in, size_t offset);
uint64_t GetU64(const std::string& in, size_t offset);

// Header + body. The header's length field is the body length.
std::string EncodeInit(const InitMessage& init);
std::string EncodeInitAck(const InitAckMessage& ack);
// A close message as a server sends it: length field 2 + reason length.
std::string EncodeClose(const std::string& reason);
// The 14 bytes a client sends: magic, type 10, length 0, reason length 0.
std::string ClientCloseMessage();

// nullopt when fewer than 12 bytes or no magic at the start.
std::optional<WireHeader> ParseHeader(const std::string& bytes);
// Body only (after the header). nullopt when the body is malformed
// (short, or bytes left over after the tail).
std::optional<InitMessage> ParseInitBody(const std::string& body);
std::optional<InitAckMessage> ParseInitAckBody(const std::string& body);
// Reason of a close body; nullopt when shorter than its length field says.
std::optional<std::string> ParseCloseBody(const std::string& body);

}  // namespace zeltest
