#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/LoopbackClient.h"
#include "support/TunnelWire.h"

namespace zeltest {

// A control message as read from the server.
struct ServerMessage {
    uint16_t type = 0;
    std::string body;
};

// The next control message, read exactly (header, then its body); none on
// EOF, timeout or bytes that are no message.
std::optional<ServerMessage> ReadServerMessage(LoopbackClient& client, int timeoutMs = 5000);

// Reads an init-ack; fails the test (and returns none) on anything else.
std::optional<InitAckMessage> ReadInitAck(LoopbackClient& client);
// Reads a close message and returns its reason; none on anything else.
std::optional<std::string> ReadCloseReason(LoopbackClient& client);

InitMessage FirstConnect(uint16_t destPort, bool direct = false, std::string destIp = "127.0.0.1");
InitMessage Resume(uint16_t destPort, const std::string& sessionId, uint64_t byteReceived);

// Local address and port of a connected socket, as text and number.
std::string LocalIp(int fd);

}  // namespace zeltest
