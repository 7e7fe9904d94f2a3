// A close body, as the session reads it after a header and as the server
// reads a whole close message: both must give the reason a byte-level reading
// of the layout gives, and the session's reading must leave the body alone.
#include <algorithm>
#include <optional>
#include <vector>

#include "FuzzCheck.h"
#include "ServerWire.h"
#include "service/proxy/ProxyMessages.h"
#include "service/proxy/ProxyRecords.h"

namespace {

using namespace zel::fuzz;

std::optional<std::string> ExpectedReason(const uint8_t* body, size_t size) {
    if (size < 2) return std::nullopt;
    const size_t length = U16At(body);
    if (length < 1 || length > zel::kCloseReasonLimit) return std::string();
    return TextField(body + 2, std::min(length, size - 2));
}

void SessionReading(const uint8_t* data, size_t size, const std::optional<std::string>& expected) {
    for (const Placement placement : kPlacements) {
        const zel::PacketPtr body = Placed(data, size, placement);
        const uint8_t* head = body->head;
        const uint8_t* tail = body->tail;
        const auto reason = zel::ParseCloseBody(*body);
        FUZZ_REQUIRE(body->head == head && body->tail == tail && std::memcmp(head, data, size) == 0);
        FUZZ_REQUIRE(reason == expected);
        if (reason) FUZZ_REQUIRE(reason->size() <= zel::kCloseReasonLimit);
    }
}

// The input as the body of a close message whose length field says what the
// input's first byte says (the server, like the session, reads to the end).
void ServerReading(const uint8_t* data, size_t size, const std::optional<std::string>& expected) {
    std::vector<uint8_t> message(zel::kProxyMagic, zel::kProxyMagic + zel::kProxyMagicSize);
    const uint8_t claimed = size ? data[0] : 0;
    message.insert(message.end(), {0, zel::kProxyMsgClose, 0, claimed});
    message.insert(message.end(), data, data + size);
    FUZZ_REQUIRE(zel::server::StartsWithCloseMessage(message.data(), message.size()));
    FUZZ_REQUIRE(zel::server::CloseMessageReason(message.data(), message.size()) == expected.value_or(""));
    // The input itself as a whole message: a close only with magic and type 10.
    const bool isClose = size >= zel::ProxyMsgHeader::kPackedSize &&
                         std::memcmp(data, zel::kProxyMagic, zel::kProxyMagicSize) == 0 &&
                         U16At(data + 8) == zel::kProxyMsgClose;
    FUZZ_REQUIRE(zel::server::StartsWithCloseMessage(data, size) == isClose);
    const std::string reason = zel::server::CloseMessageReason(data, size);
    if (size >= zel::ProxyMsgHeader::kPackedSize) {
        FUZZ_REQUIRE(reason == ExpectedReason(data + 12, size - 12).value_or(""));
    } else {
        FUZZ_REQUIRE(reason.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size = std::min(size, zel::QMPacketBuffer::kPayloadRoom);  // what one buffer holds
    const auto expected = ExpectedReason(data, size);
    SessionReading(data, size, expected);
    ServerReading(data, size, expected);
    return 0;
}
