// The server's reading of the init message: its verdict and fields must be
// what a byte-level reading of the layout gives; a good message must read the
// same however much of it has arrived, encode back to the very bytes it came
// from, and be refused once it exceeds the body limit. A resume may carry
// extra data behind its identity, length-prefixed like it. A message the
// client builds must read back with the fields it was built from.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "ServerWire.h"
#include "service/proxy/ProxyMessages.h"
#include "service/proxy/ProxyRecords.h"

namespace {

using namespace zel::fuzz;
using zel::server::InitParseResult;
using zel::server::InitParseStatus;
using zel::server::InitRequest;

constexpr size_t kHeader = zel::ProxyMsgHeader::kPackedSize;
constexpr size_t kFixedBody = 14;  // flags, received count, port, address length
// The server's default limit on the init body.
constexpr size_t kMaxBody = 4096;

InitParseResult Status(InitParseStatus status, size_t length = 0) {
    InitParseResult result;
    result.status = status;
    result.length = length;
    return result;
}

InitParseResult Expected(const uint8_t* data, size_t size, size_t maxBody) {
    if (std::memcmp(data, zel::kProxyMagic, std::min(size, zel::kProxyMagicSize)) != 0) {
        return Status(InitParseStatus::kBad);
    }
    if (size < kHeader) return Status(InitParseStatus::kNeedMore);
    const size_t bodyLength = U16At(data + 10);
    if (U16At(data + 8) != zel::kProxyMsgInit || bodyLength > maxBody || bodyLength < kFixedBody) {
        return Status(InitParseStatus::kBad);
    }
    const size_t length = kHeader + bodyLength;
    if (size < length) return Status(InitParseStatus::kNeedMore, length);
    const uint8_t* body = data + kHeader;
    if (body[0] > 1 || body[9] > 1) return Status(InitParseStatus::kBad);
    const size_t ipLength = U16At(body + 12);
    size_t rest = bodyLength - kFixedBody;
    if (rest < ipLength) return Status(InitParseStatus::kBad);
    InitParseResult result = Status(InitParseStatus::kDone, length);
    InitRequest& init = result.init;
    init.firstConnect = body[0] == 1;
    init.byteReceived = U64At(body + 1);
    init.directChannel = body[9] == 1;
    init.destPort = U16At(body + 10);
    init.destIp = Bytes(body + kFixedBody, body + kFixedBody + ipLength);
    rest -= ipLength;
    if (rest > 0) {
        const uint8_t* tail = body + kFixedBody + ipLength;
        if (rest < 2 || U16At(tail) > rest - 2) return Status(InitParseStatus::kBad);
        const size_t tailLength = U16At(tail);
        init.tail = Bytes(tail + 2, tail + 2 + tailLength);
        rest -= 2 + tailLength;
        if (rest > 0 && init.firstConnect) return Status(InitParseStatus::kBad);
        if (rest > 0) {
            const uint8_t* extra = tail + 2 + tailLength;
            if (rest < 2 || U16At(extra) != rest - 2) return Status(InitParseStatus::kBad);
            init.resumeExtra = Bytes(extra + 2, extra + rest);
        }
    }
    return result;
}

bool SameInit(const InitRequest& a, const InitRequest& b) {
    return a.firstConnect == b.firstConnect && a.byteReceived == b.byteReceived &&
           a.directChannel == b.directChannel && a.destPort == b.destPort && a.destIp == b.destIp && a.tail == b.tail &&
           a.resumeExtra == b.resumeExtra;
}

void RequireSame(const InitParseResult& got, const InitParseResult& expected) {
    FUZZ_REQUIRE(got.status == expected.status);
    if (got.status == InitParseStatus::kBad) {
        FUZZ_REQUIRE(!got.error.empty());
        return;
    }
    FUZZ_REQUIRE(got.length == expected.length);
    if (got.status == InitParseStatus::kDone) FUZZ_REQUIRE(SameInit(got.init, expected.init));
}

void PutU16(std::vector<uint8_t>& out, size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

std::vector<uint8_t> Encoded(const InitRequest& init) {
    std::vector<uint8_t> out(zel::kProxyMagic, zel::kProxyMagic + zel::kProxyMagicSize);
    const size_t tailSize = (init.tail ? 2 + init.tail->size() : 0) + (init.resumeExtra ? 2 + init.resumeExtra->size() : 0);
    PutU16(out, zel::kProxyMsgInit);
    PutU16(out, kFixedBody + init.destIp.size() + tailSize);
    out.push_back(init.firstConnect ? 1 : 0);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(init.byteReceived >> shift));
    out.push_back(init.directChannel ? 1 : 0);
    PutU16(out, init.destPort);
    PutU16(out, init.destIp.size());
    out.insert(out.end(), init.destIp.begin(), init.destIp.end());
    for (const auto& field : {init.tail, init.resumeExtra}) {
        if (!field) continue;
        PutU16(out, field->size());
        out.insert(out.end(), field->begin(), field->end());
    }
    return out;
}

// A good message: every shorter read of it waits for more (announcing its
// size once the header is in), it encodes back to its bytes, and a limit
// below its body refuses it.
void CheckGood(const std::vector<uint8_t>& input, const InitParseResult& parsed) {
    const size_t length = parsed.length;
    FUZZ_REQUIRE(length <= input.size());
    for (size_t cut = 0; cut < length; ++cut) {
        const InitParseResult partial = zel::server::ParseInitMessage(input.data(), cut, kMaxBody);
        FUZZ_REQUIRE(partial.status == InitParseStatus::kNeedMore);
        FUZZ_REQUIRE(partial.length == (cut < kHeader ? 0 : length));
    }
    RequireSame(zel::server::ParseInitMessage(input.data(), length, kMaxBody), parsed);
    const std::vector<uint8_t> encoded = Encoded(parsed.init);
    FUZZ_REQUIRE(encoded.size() == length && std::equal(encoded.begin(), encoded.end(), input.begin()));
    const size_t bodyLength = length - kHeader;
    FUZZ_REQUIRE(zel::server::ParseInitMessage(input.data(), input.size(), bodyLength - 1).status ==
                 InitParseStatus::kBad);
    FUZZ_REQUIRE(zel::server::ParseInitMessage(input.data(), input.size(), bodyLength).status ==
                 InitParseStatus::kDone);
}

// The client's init, with the input as its extra data or identity, and on a
// resume the input's second half again as the extra data behind it.
void ClientBuilt(const std::vector<uint8_t>& input) {
    const bool firstConnect = input.empty() || (input[0] & 1) != 0;
    const bool directChannel = !input.empty() && (input[0] & 2) != 0;
    const uint64_t byteReceived = input.size() * 0x0101010101ull;
    const std::string tail(input.begin(), input.end());
    std::optional<std::string> resumeExtra;
    if (!firstConnect && (input[0] & 4) != 0) resumeExtra.emplace(input.begin() + input.size() / 2, input.end());
    const auto packets = zel::BuildInitMessage(firstConnect, byteReceived, directChannel,
                                               zel::MakeNetAddr(8443, "10.1.2.3"), tail,
                                               resumeExtra ? std::optional<std::string_view>(*resumeExtra)
                                                           : std::nullopt);
    std::vector<uint8_t> message;
    for (const zel::PacketPtr& packet : packets) message.insert(message.end(), packet->head, packet->tail);
    const InitParseResult parsed = zel::server::ParseInitMessage(message.data(), message.size(), zel::kMaxProxyBody);
    FUZZ_REQUIRE(parsed.status == InitParseStatus::kDone && parsed.length == message.size());
    FUZZ_REQUIRE(parsed.init.firstConnect == firstConnect && parsed.init.directChannel == directChannel);
    FUZZ_REQUIRE(parsed.init.byteReceived == byteReceived && parsed.init.destPort == 8443);
    FUZZ_REQUIRE(parsed.init.destIp == "10.1.2.3" && parsed.init.tail == tail);
    FUZZ_REQUIRE(parsed.init.resumeExtra == resumeExtra);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kHeader + kMaxBody + 64) return 0;
    // A copy, so that an empty input still has an address to read from.
    const std::vector<uint8_t> input(data, data + size);
    const uint8_t* bytes = size ? input.data() : zel::kProxyMagic;
    const InitParseResult parsed = zel::server::ParseInitMessage(bytes, size, kMaxBody);
    RequireSame(parsed, Expected(bytes, size, kMaxBody));
    if (parsed.status == InitParseStatus::kNeedMore) FUZZ_REQUIRE(parsed.length == 0 || parsed.length > size);
    if (parsed.status == InitParseStatus::kDone) CheckGood(input, parsed);
    ClientBuilt(input);
    return 0;
}
