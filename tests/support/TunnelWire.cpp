/*
 * Builds and reads the tunnel's messages byte by byte for the fake peers. Encoders collect a body
 * from fixed integers and length-prefixed texts, then put the 12-byte header of magic, type and
 * length in front. On the way back ParseHeader takes the header, and the body parsers expect the
 * bytes after it. Bodies carry no field tags, so the order of writes in an encoder and the offsets
 * in its parser have to change together. Too long a text throws while encoding; a short body gives
 * nullopt while parsing.
 */
#include "support/TunnelWire.h"

#include <stdexcept>

namespace zeltest {

void PutU16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xff));
}

void PutU64(std::string& out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

uint16_t GetU16(const std::string& in, size_t offset) {
    // The step through unsigned char prevents sign extension: where char is signed, 0x80 would
    // otherwise become 0xFF80 and spoil the high byte. A read past the end throws
    // std::out_of_range, so the parsers check sizes first.
    auto byte = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(in.at(offset + i))); };
    return static_cast<uint16_t>(byte(0) << 8 | byte(1));
}

uint64_t GetU64(const std::string& in, size_t offset) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value = value << 8 | static_cast<unsigned char>(in.at(offset + i));
    return value;
}

namespace {

// Takes the length apart from the body, so that ClientCloseMessage can announce 0 and still carry
// two bytes. Framed derives it from the body instead.
std::string Frame(uint16_t type, uint16_t length, const std::string& body) {
    std::string out(kWireMagic, 8);
    PutU16(out, type);
    PutU16(out, length);
    return out + body;
}

std::string Framed(uint16_t type, const std::string& body) {
    // Checked before the narrowing cast, which would turn 65536 into a length of 0.
    if (body.size() > 0xffff) throw std::length_error("message body over 65535 bytes");
    return Frame(type, static_cast<uint16_t>(body.size()), body);
}

void PutText16(std::string& out, const std::string& text) {
    if (text.size() > 0xffff) throw std::length_error("text over 65535 bytes");
    PutU16(out, static_cast<uint16_t>(text.size()));
    out += text;
}

}  // namespace

std::string EncodeInit(const InitMessage& init) {
    std::string body;
    body.push_back(init.firstConnect ? 1 : 0);
    PutU64(body, init.byteReceived);
    body.push_back(init.directChannel ? 1 : 0);
    PutU16(body, init.destPort);
    PutText16(body, init.destIp);
    if (init.hasTail) PutText16(body, init.tail);
    if (init.hasResumeExtra) PutText16(body, init.resumeExtra);
    return Framed(kWireInit, body);
}

std::string EncodeInitAck(const InitAckMessage& ack) {
    std::string body;
    body.push_back(static_cast<char>(ack.firstConnect));
    PutU64(body, ack.byteReceived);
    body.push_back(static_cast<char>(ack.directChannel));
    PutText16(body, ack.sessionId);
    if (ack.hasPublicAddr) {
        // This length is a single byte on the wire, unlike the 16-bit ones of the other texts.
        if (ack.publicIp.size() > 0xff) throw std::length_error("public address over 255 bytes");
        body.push_back(static_cast<char>(ack.publicIp.size()));
        PutU16(body, ack.publicPort);
        body += ack.publicIp;
    }
    return Framed(kWireInitAck, body);
}

std::string EncodeClose(const std::string& reason) {
    std::string body;
    PutText16(body, reason);
    return Framed(kWireClose, body);
}

std::string ClientCloseMessage() { return Frame(kWireClose, 0, std::string(2, '\0')); }

std::optional<WireHeader> ParseHeader(const std::string& bytes) {
    if (bytes.size() < kWireHeaderSize || bytes.compare(0, 8, kWireMagic) != 0) return std::nullopt;
    return WireHeader{GetU16(bytes, 8), GetU16(bytes, 10)};
}

std::optional<InitMessage> ParseInitBody(const std::string& body) {
    // Flag 1, byte count 8, flag 1, port 2 and address length 2: the part that is present whatever
    // the texts hold.
    constexpr size_t kFixed = 14;
    if (body.size() < kFixed) return std::nullopt;
    InitMessage init;
    init.firstConnect = body[0] != 0;
    init.byteReceived = GetU64(body, 1);
    init.directChannel = body[9] != 0;
    init.destPort = GetU16(body, 10);
    size_t ipLength = GetU16(body, 12);
    if (body.size() < kFixed + ipLength) return std::nullopt;
    init.destIp = body.substr(kFixed, ipLength);
    size_t at = kFixed + ipLength;
    // Ending here is valid and leaves hasTail false, which differs from a tail of length 0, where
    // two more bytes follow.
    if (at == body.size()) return init;
    if (body.size() < at + 2) return std::nullopt;
    size_t tailLength = GetU16(body, at);
    if (body.size() < at + 2 + tailLength) return std::nullopt;
    init.hasTail = true;
    init.tail = body.substr(at + 2, tailLength);
    at += 2 + tailLength;
    if (at == body.size()) return init;
    // Only a resume may carry a second text, and that text must end exactly at the end of the
    // body.
    if (init.firstConnect || body.size() < at + 2) return std::nullopt;
    const size_t extraLength = GetU16(body, at);
    if (body.size() != at + 2 + extraLength) return std::nullopt;
    init.hasResumeExtra = true;
    init.resumeExtra = body.substr(at + 2, extraLength);
    return init;
}

std::optional<InitAckMessage> ParseInitAckBody(const std::string& body) {
    constexpr size_t kFixed = 12;
    if (body.size() < kFixed) return std::nullopt;
    InitAckMessage ack;
    ack.firstConnect = static_cast<uint8_t>(body[0]);
    ack.byteReceived = GetU64(body, 1);
    ack.directChannel = static_cast<uint8_t>(body[9]);
    size_t idLength = GetU16(body, 10);
    if (body.size() < kFixed + idLength) return std::nullopt;
    ack.sessionId = body.substr(kFixed, idLength);
    size_t at = kFixed + idLength;
    // The address block needs its length byte and the port, 3 bytes at least. One or two bytes
    // left after the session id are ignored, and the ack counts as having no address.
    if (body.size() >= at + 3) {
        size_t ipLength = static_cast<unsigned char>(body[at]);
        if (body.size() < at + 3 + ipLength) return std::nullopt;
        ack.hasPublicAddr = true;
        ack.publicPort = GetU16(body, at + 1);
        ack.publicIp = body.substr(at + 3, ipLength);
    }
    return ack;
}

std::optional<std::string> ParseCloseBody(const std::string& body) {
    if (body.size() < 2) return std::nullopt;
    size_t length = GetU16(body, 0);
    // Bytes behind the reason are ignored. Two zero bytes, the body of ClientCloseMessage, give an
    // empty reason rather than nullopt.
    if (body.size() < 2 + length) return std::nullopt;
    return body.substr(2, length);
}

}  // namespace zeltest
