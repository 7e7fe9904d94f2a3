/*
 * Helpers for the client side of the tunnel's control protocol. ReadServerMessage takes one framed
 * message off the connection, and the init-ack and close readers build on it, checking the type
 * before parsing the body. FirstConnect and Resume only fill in an InitMessage; sending it is left
 * to the caller.
 */
#include "TunnelTestClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zeltest {

std::optional<ServerMessage> ReadServerMessage(LoopbackClient& client, int timeoutMs) {
    std::string header;
    if (!client.ReadExactly(kWireHeaderSize, header, timeoutMs)) return std::nullopt;
    const auto parsed = ParseHeader(header);
    if (!parsed) return std::nullopt;
    ServerMessage message;
    message.type = parsed->type;
    // A message of length 0 is complete after its header, so no read is tried and the body stays
    // empty.
    if (parsed->length > 0 && !client.ReadExactly(parsed->length, message.body, timeoutMs)) return std::nullopt;
    return message;
}

std::optional<InitAckMessage> ReadInitAck(LoopbackClient& client) {
    const auto message = ReadServerMessage(client);
    if (!message) {
        ADD_FAILURE() << "no message from the server";
        return std::nullopt;
    }
    if (message->type != kWireInitAck) {
        ADD_FAILURE() << "expected an init-ack, got type " << message->type << " body '" << message->body << "'";
        return std::nullopt;
    }
    auto ack = ParseInitAckBody(message->body);
    // A malformed body fails the test here and still comes back as an empty optional, so callers
    // must check it before use.
    EXPECT_TRUE(ack.has_value()) << "malformed init-ack body";
    return ack;
}

std::optional<std::string> ReadCloseReason(LoopbackClient& client) {
    const auto message = ReadServerMessage(client);
    // Unlike ReadInitAck, this records no test failure; the caller decides what a missing close
    // means.
    if (!message || message->type != kWireClose) return std::nullopt;
    return ParseCloseBody(message->body);
}

InitMessage FirstConnect(uint16_t destPort, bool direct, std::string destIp) {
    InitMessage init;
    init.firstConnect = true;
    init.directChannel = direct;
    init.destPort = destPort;
    init.destIp = std::move(destIp);
    return init;
}

InitMessage Resume(uint16_t destPort, const std::string& sessionId, uint64_t byteReceived) {
    InitMessage init = FirstConnect(destPort);
    init.firstConnect = false;
    init.byteReceived = byteReceived;
    init.hasTail = true;
    init.tail = sessionId;
    return init;
}

std::string LocalIp(int fd) {
    // sockaddr_storage has room for either family, and ss_family then selects the cast.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    }
    return text;
}

}  // namespace zeltest
