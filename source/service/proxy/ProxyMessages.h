#pragma once

// Building and reading the tunnel protocol's control messages, free of
// sockets. The session's side of the road:
//
//   session                          HTTP proxy / tunnel server
//     | -- ConnectRequestText ------> |   (only through an HTTP proxy;
//     | <-- reply: HttpProxyReply --- |    407 -> again with credentials)
//     | -- BuildInitMessage --------> |
//     | <-- init-ack (ProxyChunkReader, ParseInitAck)
//     | <========= relayed data ====> |
//     | -- BuildCloseMessage -------> |   or <-- close (ParseCloseBody)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/QMPacketBuffer.h"
#include "service/proxy/NetAddr.h"

namespace zel {

// Largest body m_msgLen can announce.
constexpr size_t kMaxProxyBody = 0xFFFF;
// Identity lengths from this on make an init-ack ignored.
constexpr size_t kSessionIdLimit = 1024;
// Public address lengths from this on are not taken.
constexpr size_t kPublicIpLimit = 64;
// Close reasons longer than this (or empty) read as no reason.
constexpr size_t kCloseReasonLimit = 255;

// The init message, header and body, in as many buffers as its body needs
// (one unless the tail is longer than a buffer's room); send them in order.
// tail: the callback's extra data on a first connect, the identity on a
// resume, none for a first connect without a callback (no length field
// then). resumeExtra: on a resume, the callback's extra data again behind
// the identity, length-prefixed like it, for a server that binds a session
// to its token. Empty result: the body would not fit the 16-bit length
// fields.
std::vector<PacketPtr> BuildInitMessage(bool firstConnect, uint64_t byteReceived, bool directChannel,
                                        const NetAddr& destAddr, std::optional<std::string_view> tail,
                                        std::optional<std::string_view> resumeExtra = std::nullopt);

// The 14-byte close message: magic, type 10, length 0, reason length 0.
PacketPtr BuildCloseMessage();

// The CONNECT request to an HTTP proxy for the tunnel server, without and
// with Basic credentials of userName ":" password; "" when too long. An
// IPv6 address is written in brackets ("[2001:db8::1]:443"), a host name
// or IPv4 address as it is.
std::string ConnectRequestText(const std::string& serverIP, unsigned short serverPort);
std::string ConnectRequestText(const std::string& serverIP, unsigned short serverPort, const std::string& userName,
                               const std::string& password);
// The Basic credentials of a CONNECT: Base64 of userName ":" password.
std::string BasicCredentials(const std::string& userName, const std::string& password);
// "host:port" of the CONNECT request line, an IPv6 address in brackets.
std::string ConnectTarget(const std::string& serverIP, unsigned short serverPort);
// The CONNECT request for connectTarget with a Proxy-Authorization header
// of that value (scheme and token), laid out like the Basic request and of
// any length: a scheme's token can run to several KB.
std::string AuthorizedConnectRequest(const std::string& connectTarget, const std::string& authorization);

// What an accepted init-ack says.
struct InitAck {
    uint64_t byteReceived = 0;
    std::string sessionId;
    bool hasPublicAddr = false;
    std::string publicIP;
    unsigned short publicPort = 0;
};

// Reads an init-ack body; none when the message is to be ignored (body
// under 12 bytes, identity length 1024 or more, or identity cut short).
// Never reads past the body and leaves it unchanged.
std::optional<InitAck> ParseInitAck(const QMPacketView& body);

// Reads a close body; none when it is to be ignored (under 2 bytes).
// The reason is empty unless its length is 1 to 255; it never runs past
// the body and stops at a zero byte.
std::optional<std::string> ParseCloseBody(const QMPacketView& body);

}  // namespace zel
