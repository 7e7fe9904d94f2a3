/*
 * Builds the tunnel's init and close messages and the HTTP CONNECT texts, and reads init-ack and
 * close bodies. An init message is written body first, into one or more buffers, and its header is
 * put in front of the first buffer at the end. The readers walk a window of their own over the
 * caller's body and compare announced lengths with what remains before they take bytes. Nothing is
 * kept between calls.
 */
#include "service/proxy/ProxyMessages.h"

#include <algorithm>
#include <cstring>

#include "log/LogUtil.h"
#include "service/proxy/Base64.h"
#include "service/proxy/ProxyRecords.h"

namespace zel {
namespace {

constexpr const char* kConnectFormat =
    "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\nAccept: */*\r\nContent-Type: text/html\r\n"
    "Proxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";
// The credentials stand between the two host and port pairs, so the arguments must keep that
// order.
constexpr const char* kAuthConnectFormat =
    "CONNECT %s:%u HTTP/1.1\r\nProxy-Authorization: Basic %s\r\nHost: %s:%u\r\nAccept: */*\r\n"
    "Content-Type: text/html\r\nProxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";

// The numbers go in as plain integers; Serialize puts them in wire order when the record is
// written.
ProxyMsgHeader MakeHeader(uint16_t type, uint16_t bodyLength) {
    ProxyMsgHeader header;
    std::memcpy(header.m_magic, kProxyMagic, kProxyMagicSize);
    header.m_msgType = type;
    header.m_msgLen = bodyLength;
    return header;
}

// Puts the header into the head room in front of the body already in place.
void PrependHeader(QMPacketBuffer& packet, ProxyMsgHeader header) {
    // The flags are 0 only around this one write. Left at 0, they would send later writes to the
    // front as well.
    packet.tailWrite = 0;
    packet.headRead = 0;
    packet.WriteRecord(header);
    packet.tailWrite = 1;
    packet.headRead = 1;
}

// A u16 length in network order and the bytes, spilling like them.
void AppendLengthPrefixed(std::vector<PacketPtr>& packets, std::string_view bytes) {
    // High byte first: 300 bytes is 0x012C and goes out as 01 2C. The size must fit 16 bits, which
    // BuildInitMessage has checked through the body length. The prefix is spilled too, because the
    // buffer before it may already be full.
    const char length[LengthField::kPackedSize] = {static_cast<char>(bytes.size() >> 8),
                                                   static_cast<char>(bytes.size() & 0xFF)};
    AppendSpilling(packets, length, sizeof length);
    AppendSpilling(packets, bytes.data(), bytes.size());
}

// A text field of the wire: its bytes up to a first zero byte.
std::string CutAtZero(const uint8_t* bytes, size_t length) {
    // Without a zero byte memchr gives null and the whole length is taken; a length of 0 gives an
    // empty string.
    const auto* zero = static_cast<const uint8_t*>(std::memchr(bytes, 0, length));
    return std::string(reinterpret_cast<const char*>(bytes), zero ? static_cast<size_t>(zero - bytes) : length);
}

// The host part of a request target and Host line: an IPv6 address goes in
// brackets, or its last group would read as the port.
std::string AuthorityHost(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// A read-only walk over a body: the caller's buffer is not moved.
QMPacketView ReadWindow(const QMPacketView& body) { return QMPacketView(body.head, body.head, body.tail, body.tail); }

}  // namespace

std::vector<PacketPtr> BuildInitMessage(bool firstConnect, uint64_t byteReceived, bool directChannel,
                                        const NetAddr& destAddr, std::optional<std::string_view> tail,
                                        std::optional<std::string_view> resumeExtra) {
    const std::string destIP = NetAddrIP(destAddr);
    const size_t bodyLength = InitRecord::kPackedSize + DestRecord::kPackedSize + destIP.size() +
                              (tail ? LengthField::kPackedSize + tail->size() : 0) +
                              (resumeExtra ? LengthField::kPackedSize + resumeExtra->size() : 0);
    // Checked before anything is written: every length cast to 16 bits below is part of this sum,
    // so none of them can be cut.
    if (bodyLength > kMaxProxyBody) return {};

    std::vector<PacketPtr> packets{NewPacket()};
    // Refers to the packet itself, not to the vector's element, so it stays valid when spilling
    // makes the vector grow.
    QMPacketBuffer& first = *packets.front();
    InitRecord init;
    init.m_firstConnect = firstConnect ? 1 : 0;
    init.m_byteReceived = byteReceived;
    init.m_directChannel = directChannel ? 1 : 0;
    first.WriteRecord(init);
    DestRecord dest;
    dest.m_destPort = NetAddrPort(destAddr);
    dest.m_destIpLen = static_cast<uint16_t>(destIP.size());
    first.WriteRecord(dest);
    first.Append(destIP.data(), destIP.size());
    if (tail) {
        LengthField length;
        length.m_length = static_cast<uint16_t>(tail->size());
        // Nothing has spilled yet, so this length can go straight into the first buffer. The one
        // of resumeExtra cannot, as the tail may have filled that buffer.
        first.WriteRecord(length);
        AppendSpilling(packets, tail->data(), tail->size());
    }
    if (resumeExtra) AppendLengthPrefixed(packets, *resumeExtra);
    // The header comes last but lands in front, and its length covers the body across all the
    // buffers, not just the first.
    PrependHeader(first, MakeHeader(kProxyMsgInit, static_cast<uint16_t>(bodyLength)));
    return packets;
}

PacketPtr BuildCloseMessage() {
    PacketPtr packet = NewPacket();
    ProxyMsgHeader header = MakeHeader(kProxyMsgClose, 0);
    // No head room is needed here: the header is the first thing written, and the reason length
    // simply follows it.
    packet->WriteRecord(header);
    LengthField reason;
    packet->WriteRecord(reason);
    return packet;
}

std::string ConnectRequestText(const std::string& serverIP, unsigned short serverPort) {
    const std::string host = AuthorityHost(serverIP);
    return FormatString(kConnectFormat, host.c_str(), unsigned{serverPort}, host.c_str(), unsigned{serverPort});
}

// The pair "user" and "pass" becomes "user:pass" and then "dXNlcjpwYXNz". The receiver splits at
// the first colon, so a password may contain colons but a user name may not.
std::string BasicCredentials(const std::string& userName, const std::string& password) {
    const std::string plain = userName + ":" + password;
    return Base64Encode(plain.data(), plain.size());
}

std::string ConnectRequestText(const std::string& serverIP, unsigned short serverPort, const std::string& userName,
                               const std::string& password) {
    const std::string credentials = BasicCredentials(userName, password);
    const std::string host = AuthorityHost(serverIP);
    return FormatString(kAuthConnectFormat, host.c_str(), unsigned{serverPort}, credentials.c_str(), host.c_str(),
                        unsigned{serverPort});
}

std::string ConnectTarget(const std::string& serverIP, unsigned short serverPort) {
    return AuthorityHost(serverIP) + ":" + std::to_string(serverPort);
}

// Joined by hand instead of through FormatString, whose result is empty when too long.
// connectTarget is used as it is in both places, so it must already have the form ConnectTarget
// gives.
std::string AuthorizedConnectRequest(const std::string& connectTarget, const std::string& authorization) {
    return "CONNECT " + connectTarget + " HTTP/1.1\r\nProxy-Authorization: " + authorization + "\r\nHost: " +
           connectTarget +
           "\r\nAccept: */*\r\nContent-Type: text/html\r\nProxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";
}

std::optional<InitAck> ParseInitAck(const QMPacketView& body) {
    QMPacketView window = ReadWindow(body);
    if (window.Size() < InitRecord::kPackedSize + LengthField::kPackedSize) return std::nullopt;
    InitRecord init;
    LengthField idLength;
    window.ReadRecord(init).ReadRecord(idLength);
    // The size is compared after the first 12 bytes are read, so it counts only what follows them:
    // an identity of 36 bytes needs a body of at least 48.
    if (idLength.m_length >= kSessionIdLimit || window.Size() < idLength.m_length) return std::nullopt;

    InitAck ack;
    ack.byteReceived = init.m_byteReceived;
    ack.sessionId = CutAtZero(window.Data(), idLength.m_length);
    // Steps over the full announced length even when the identity ended earlier at a zero byte;
    // otherwise the address record would be read from the wrong place.
    window.Consume(idLength.m_length);
    // The public address needs its record and at least one more byte.
    if (window.Size() < PublicAddrRecord::kPackedSize + 1) return ack;
    PublicAddrRecord publicAddr;
    window.ReadRecord(publicAddr);
    // An address that is too long or cut short does not spoil the ack: it is returned with
    // hasPublicAddr still false.
    if (publicAddr.m_publicIpLen < kPublicIpLimit && window.Size() >= publicAddr.m_publicIpLen) {
        ack.hasPublicAddr = true;
        ack.publicIP = CutAtZero(window.Data(), publicAddr.m_publicIpLen);
        ack.publicPort = publicAddr.m_publicPort;
    }
    return ack;
}

std::optional<std::string> ParseCloseBody(const QMPacketView& body) {
    QMPacketView window = ReadWindow(body);
    if (window.Size() < LengthField::kPackedSize) return std::nullopt;
    LengthField reasonLength;
    window.ReadRecord(reasonLength);
    const size_t length = reasonLength.m_length;
    // An empty string still means an accepted close, unlike nullopt, which means the message is
    // ignored.
    if (length < 1 || length > kCloseReasonLimit) return std::string();
    // A reason announced as 20 bytes with only 5 present is read as those 5.
    return CutAtZero(window.Data(), std::min(length, window.Size()));
}

}  // namespace zel
