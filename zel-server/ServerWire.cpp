/*
 * Parses and builds the framed messages of the tunnel: a fixed header with magic, type and 16-bit
 * body length, then a body of packed records and texts. The init parser keeps no state between
 * calls: while the result is kNeedMore, the caller gathers more bytes and passes the message again
 * from its start. The builders size their buffer first and then fill it through a view. The close
 * functions look only at the start of a chunk.
 */
#include "ServerWire.h"

#include <algorithm>
#include <cstring>

#include "buffer/QMPacketView.h"
#include "log/LogUtil.h"
#include "service/proxy/ProxyMessages.h"
#include "service/proxy/ProxyRecords.h"

namespace zel {
namespace server {
namespace {

constexpr size_t kHeaderSize = ProxyMsgHeader::kPackedSize;
constexpr size_t kInitFixedBody = InitRecord::kPackedSize + DestRecord::kPackedSize;

// A reading window over bytes the caller keeps; reads never write.
QMPacketView ReadView(const uint8_t* data, size_t size) {
    // The view takes mutable pointers, hence the cast. The third pointer marks the end of the
    // data: here all size bytes are readable, while WriteView sets it to the start, leaving the
    // whole buffer to append to.
    auto* bytes = const_cast<uint8_t*>(data);
    return QMPacketView(bytes, bytes, bytes + size, bytes + size);
}

// A writing window over exactly size bytes of out.
QMPacketView WriteView(std::vector<uint8_t>& out) {
    return QMPacketView(out.data(), out.data(), out.data(), out.data() + out.size());
}

ProxyMsgHeader MakeHeader(uint16_t type, size_t bodyLength) {
    ProxyMsgHeader header;
    std::memcpy(header.m_magic, kProxyMagic, kProxyMagicSize);
    header.m_msgType = type;
    header.m_msgLen = static_cast<uint16_t>(bodyLength);
    return header;
}

void AppendText(QMPacketView& view, const std::string& text) { view.Append(text.data(), text.size()); }

InitParseResult Bad(std::string error) {
    InitParseResult result;
    result.status = InitParseStatus::kBad;
    result.error = std::move(error);
    return result;
}

// A u16 length and that many bytes; none when the body holds fewer (error
// then says which).
std::optional<std::string> ReadLengthPrefixed(QMPacketView& body, std::string& error) {
    // Both sizes are checked before anything is taken: a length of 5 with 3 bytes left is an
    // error. A length of 0 yields an empty string, which is a present value and not the same as
    // nullopt.
    LengthField length;
    if (body.Size() < LengthField::kPackedSize) {
        error = "truncated init tail";
        return std::nullopt;
    }
    body.ReadRecord(length);
    if (body.Size() < length.m_length) {
        error = "init tail length does not match the message";
        return std::nullopt;
    }
    std::string bytes(reinterpret_cast<const char*>(body.Data()), length.m_length);
    body.Consume(length.m_length);
    return bytes;
}

// The caller has checked that body holds at least kInitFixedBody bytes, so both records can be
// read without another check.
InitParseResult ParseInitBody(QMPacketView body, size_t messageLength) {
    InitRecord init;
    DestRecord dest;
    body.ReadRecord(init).ReadRecord(dest);
    if (init.m_firstConnect > 1 || init.m_directChannel > 1) return Bad("bad init flags");
    if (body.Size() < dest.m_destIpLen) return Bad("destination address runs past the init message");
    InitParseResult result;
    InitRequest& request = result.init;
    request.firstConnect = init.m_firstConnect == 1;
    request.byteReceived = init.m_byteReceived;
    request.directChannel = init.m_directChannel == 1;
    request.destPort = dest.m_destPort;
    request.destIp.assign(reinterpret_cast<const char*>(body.Data()), dest.m_destIpLen);
    body.Consume(dest.m_destIpLen);
    std::string error;
    if (body.Size() > 0) {
        request.tail = ReadLengthPrefixed(body, error);
        if (!request.tail) return Bad(error);
    }
    // Only a resume may carry a second text. On a first connect, bytes left after the tail reach
    // the check below and make the message bad.
    if (body.Size() > 0 && !request.firstConnect) {
        request.resumeExtra = ReadLengthPrefixed(body, error);
        if (!request.resumeExtra) return Bad(error);
    }
    if (body.Size() > 0) return Bad("init tail length does not match the message");
    result.status = InitParseStatus::kDone;
    result.length = messageLength;
    return result;
}

}  // namespace

InitParseResult ParseInitMessage(const uint8_t* data, size_t size, size_t maxBody) {
    // Compares as many bytes as have arrived, up to the whole magic, so a foreign protocol is
    // refused at its first wrong byte. With size 0 nothing is compared and the answer is
    // kNeedMore.
    if (std::memcmp(data, kProxyMagic, std::min(size, kProxyMagicSize)) != 0) return Bad("no protocol magic");
    if (size < kHeaderSize) return InitParseResult{};
    QMPacketView view = ReadView(data, size);
    ProxyMsgHeader header;
    view.ReadRecord(header);
    if (header.m_msgType != kProxyMsgInit) return Bad(FormatString("expected an init message, got type %u",
                                                                   unsigned{header.m_msgType}));
    // Judged from the header alone, before any wait for the body, so the caller need not gather an
    // oversized message first.
    if (header.m_msgLen > maxBody) return Bad(FormatString("init message too long (%u bytes)",
                                                          unsigned{header.m_msgLen}));
    if (header.m_msgLen < kInitFixedBody) return Bad("init message too short");
    const size_t messageLength = kHeaderSize + header.m_msgLen;
    if (size < messageLength) {
        InitParseResult more;
        more.length = messageLength;
        return more;
    }
    // The view ends with the message, so bytes already received behind it are not taken for part
    // of the init.
    return ParseInitBody(ReadView(data + kHeaderSize, header.m_msgLen), messageLength);
}

std::vector<uint8_t> BuildInitAckMessage(const InitRequest& request, uint64_t byteReceived,
                                         const std::string& sessionId, const std::string& publicIp,
                                         uint16_t publicPort) {
    const size_t publicLength = std::min(publicIp.size(), kPublicIpLimit - 1);
    // Must match the writes below exactly: it sizes the buffer and goes into the header as the
    // body length, which has 16 bits and so holds at most 65535.
    const size_t body = InitRecord::kPackedSize + LengthField::kPackedSize + sessionId.size() +
                        PublicAddrRecord::kPackedSize + publicLength;
    std::vector<uint8_t> out(kHeaderSize + body);
    QMPacketView view = WriteView(out);
    ProxyMsgHeader header = MakeHeader(kProxyMsgInitAck, body);
    InitRecord init;
    init.m_firstConnect = request.firstConnect ? 1 : 0;
    init.m_byteReceived = byteReceived;
    init.m_directChannel = request.directChannel ? 1 : 0;
    LengthField idLength;
    idLength.m_length = static_cast<uint16_t>(sessionId.size());
    PublicAddrRecord publicAddr;
    publicAddr.m_publicIpLen = static_cast<uint8_t>(publicLength);
    publicAddr.m_publicPort = publicPort;
    view.WriteRecord(header).WriteRecord(init).WriteRecord(idLength);
    AppendText(view, sessionId);
    view.WriteRecord(publicAddr);
    view.Append(publicIp.data(), publicLength);
    return out;
}

std::vector<uint8_t> BuildCloseMessage(const std::string& reason) {
    const size_t reasonLength = std::min(reason.size(), kCloseReasonLimit);
    std::vector<uint8_t> out(kHeaderSize + LengthField::kPackedSize + reasonLength);
    QMPacketView view = WriteView(out);
    ProxyMsgHeader header = MakeHeader(kProxyMsgClose, LengthField::kPackedSize + reasonLength);
    LengthField length;
    length.m_length = static_cast<uint16_t>(reasonLength);
    view.WriteRecord(header).WriteRecord(length);
    view.Append(reason.data(), reasonLength);
    return out;
}

bool StartsWithCloseMessage(const uint8_t* data, size_t size) {
    // A chunk shorter than a header is not taken for a close message. The body may still be
    // incomplete when this returns true.
    if (size < kHeaderSize || std::memcmp(data, kProxyMagic, kProxyMagicSize) != 0) return false;
    ProxyMsgHeader header;
    ReadView(data, size).ReadRecord(header);
    return header.m_msgType == kProxyMsgClose;
}

std::string CloseMessageReason(const uint8_t* data, size_t size) {
    // Magic and type are not checked here, so call it after StartsWithCloseMessage. A body that
    // does not parse gives the same empty text as an empty reason.
    if (size < kHeaderSize) return std::string();
    const auto reason = ParseCloseBody(ReadView(data + kHeaderSize, size - kHeaderSize));
    return reason ? *reason : std::string();
}

}  // namespace server
}  // namespace zel
