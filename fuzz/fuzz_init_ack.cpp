// An init-ack body from the tunnel server: the parser must agree field by
// field with a byte-level reading of the layout, and leave the body as it was.
// An init-ack the server builds must read back with what it was built from.
#include <algorithm>
#include <optional>
#include <vector>

#include "FuzzCheck.h"
#include "ServerWire.h"
#include "service/proxy/ProxyMessages.h"
#include "service/proxy/ProxyRecords.h"

namespace {

using namespace zel::fuzz;

constexpr size_t kFixedPart = 12;  // flags and received count, identity length
constexpr size_t kPublicPart = 3;  // public address length and port
constexpr size_t kHeader = zel::ProxyMsgHeader::kPackedSize;

std::optional<zel::InitAck> Expected(const uint8_t* body, size_t size) {
    if (size < kFixedPart) return std::nullopt;
    const size_t idLength = U16At(body + 10);
    if (idLength >= zel::kSessionIdLimit || size - kFixedPart < idLength) return std::nullopt;
    zel::InitAck ack;
    ack.byteReceived = U64At(body + 1);
    ack.sessionId = TextField(body + kFixedPart, idLength);
    const uint8_t* rest = body + kFixedPart + idLength;
    const size_t restSize = size - kFixedPart - idLength;
    if (restSize < kPublicPart + 1) return ack;
    const size_t ipLength = rest[0];
    if (ipLength < zel::kPublicIpLimit && restSize - kPublicPart >= ipLength) {
        ack.hasPublicAddr = true;
        ack.publicIP = TextField(rest + kPublicPart, ipLength);
        ack.publicPort = U16At(rest + 1);
    }
    return ack;
}

bool Same(const zel::InitAck& a, const zel::InitAck& b) {
    return a.byteReceived == b.byteReceived && a.sessionId == b.sessionId && a.hasPublicAddr == b.hasPublicAddr &&
           a.publicIP == b.publicIP && a.publicPort == b.publicPort;
}

// The input split into identity and public address for the server's builder;
// short enough that the body fits one buffer whatever the split.
void ServerBuilt(const uint8_t* data, size_t size) {
    size = std::min(size, zel::QMPacketBuffer::kPayloadRoom - kFixedPart - kPublicPart - zel::kPublicIpLimit);
    const size_t split = size >= 2 ? (size_t{data[0]} << 8 | data[1]) % (size + 1) : 0;
    const std::string sessionId = Bytes(data, data + split);
    const std::string publicIp = Bytes(data + split, data + size);
    const uint16_t port = static_cast<uint16_t>(size * 257);
    const std::vector<uint8_t> message =
        zel::server::BuildInitAckMessage(zel::server::InitRequest(), size, sessionId, publicIp, port);
    FUZZ_REQUIRE(message.size() >= kHeader && U16At(message.data() + 10) == message.size() - kHeader);
    const auto ack = zel::ParseInitAck(*Placed(message.data() + kHeader, message.size() - kHeader, Placement::kFresh));
    FUZZ_REQUIRE(ack.has_value() == (sessionId.size() < zel::kSessionIdLimit));
    if (!ack) return;
    FUZZ_REQUIRE(ack->byteReceived == size);
    FUZZ_REQUIRE(ack->sessionId == TextField(data, sessionId.size()));
    // An empty address leaves only its 3-byte record, which is not taken.
    FUZZ_REQUIRE(ack->hasPublicAddr == !publicIp.empty());
    if (!ack->hasPublicAddr) return;
    const size_t sent = std::min(publicIp.size(), zel::kPublicIpLimit - 1);
    FUZZ_REQUIRE(ack->publicIP == TextField(data + split, sent) && ack->publicPort == port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size = std::min(size, zel::QMPacketBuffer::kPayloadRoom);  // what one buffer holds
    const auto expected = Expected(data, size);
    for (const Placement placement : kPlacements) {
        const zel::PacketPtr body = Placed(data, size, placement);
        const uint8_t* head = body->head;
        const uint8_t* tail = body->tail;
        const auto ack = zel::ParseInitAck(*body);
        FUZZ_REQUIRE(body->head == head && body->tail == tail && std::memcmp(head, data, size) == 0);
        FUZZ_REQUIRE(ack.has_value() == expected.has_value());
        if (!ack) continue;
        FUZZ_REQUIRE(Same(*ack, *expected));
        FUZZ_REQUIRE(ack->sessionId.size() < zel::kSessionIdLimit && ack->publicIP.size() < zel::kPublicIpLimit);
    }
    ServerBuilt(data, size);
    return 0;
}
