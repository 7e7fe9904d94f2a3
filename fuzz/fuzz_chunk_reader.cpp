// One chunk received from the tunnel server, classified step by step: the
// reader's events must be the ones the framing rules give for those bytes
// (control message only at a chunk's start, the rest of the chunk after one
// classified again, slices and partial messages as such), with every body and
// data byte where the rules put it.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "service/proxy/ProxyChunkReader.h"
#include "service/proxy/ProxyRecords.h"

namespace {

using namespace zel::fuzz;
using zel::ProxyChunkKind;

constexpr size_t kHeader = zel::ProxyMsgHeader::kPackedSize;

struct Step {
    ProxyChunkKind kind;
    uint16_t msgType;
    std::string bytes;  // body or relayed data
};

bool HasMagic(const std::string& chunk) {
    return chunk.size() >= kHeader && std::memcmp(chunk.data(), zel::kProxyMagic, zel::kProxyMagicSize) == 0;
}

bool StartsLikeMagic(const std::string& chunk) {
    return chunk.size() < kHeader &&
           std::memcmp(chunk.data(), zel::kProxyMagic, std::min(chunk.size(), zel::kProxyMagicSize)) == 0;
}

std::vector<Step> ExpectedSteps(std::string chunk) {
    std::vector<Step> steps;
    // Once a valid init-ack is taken, what looks like another is the destination's data.
    bool ackTaken = false;
    while (HasMagic(chunk)) {
        const auto* header = reinterpret_cast<const uint8_t*>(chunk.data());
        const uint16_t type = U16At(header + 8);
        const size_t length = U16At(header + 10);
        if (type == zel::kProxyMsgInitAck && ackTaken) break;
        std::string body = chunk.substr(kHeader);
        if (type == zel::kProxyMsgClose) {
            steps.push_back({ProxyChunkKind::kClose, type, body});
            return steps;
        }
        if (body.size() < length) {
            steps.push_back({ProxyChunkKind::kPartial, type, std::string()});
            return steps;
        }
        const bool initAck = type == zel::kProxyMsgInitAck;
        steps.push_back({initAck ? ProxyChunkKind::kInitAck : ProxyChunkKind::kSkipped, type, body.substr(0, length)});
        if (initAck) ackTaken = zel::ParseInitAck(*zel::MakePacket(body.data(), length)).has_value();
        if (body.size() == length) return steps;
        chunk = body.substr(length);
    }
    if (StartsLikeMagic(chunk)) steps.push_back({ProxyChunkKind::kSlice, 0, std::string()});
    steps.push_back({ProxyChunkKind::kData, 0, chunk});
    return steps;
}

bool IsControl(ProxyChunkKind kind) { return kind == ProxyChunkKind::kInitAck || kind == ProxyChunkKind::kSkipped; }

// inPlace: no message came before, so the bytes are still the chunk's own.
void CheckEvent(const zel::ProxyChunkEvent& event, const Step& step, bool inPlace, const zel::PacketPtr& chunk) {
    FUZZ_REQUIRE(event.kind == step.kind && event.msgType == step.msgType);
    const bool carriesBytes = step.kind != ProxyChunkKind::kPartial && step.kind != ProxyChunkKind::kSlice;
    FUZZ_REQUIRE(static_cast<bool>(event.packet) == carriesBytes);
    if (carriesBytes) {
        FUZZ_REQUIRE(Bytes(event.packet->head, event.packet->tail) == step.bytes);
        FUZZ_REQUIRE(event.packet->head >= event.packet->begin && event.packet->tail <= event.packet->end);
        // The chunk itself is used in place; only what follows a message is copied.
        FUZZ_REQUIRE((event.packet == chunk) == inPlace);
    }
    const zel::PacketPtr body = zel::MakePacket(step.bytes.data(), step.bytes.size());
    const auto ack = step.kind == ProxyChunkKind::kInitAck ? zel::ParseInitAck(*body) : std::nullopt;
    FUZZ_REQUIRE(event.initAck.has_value() == ack.has_value());
    if (ack) {
        FUZZ_REQUIRE(event.initAck->sessionId == ack->sessionId && event.initAck->byteReceived == ack->byteReceived);
    }
    if (step.kind == ProxyChunkKind::kClose) {
        FUZZ_REQUIRE(event.closeReason == zel::ParseCloseBody(*body));
    } else {
        FUZZ_REQUIRE(!event.closeReason);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size = std::min(size, zel::QMPacketBuffer::kPayloadRoom);  // what one buffer holds
    const std::vector<Step> steps = ExpectedSteps(Bytes(data, data + size));
    for (const Placement placement : kPlacements) {
        const zel::PacketPtr chunk = Placed(data, size, placement);
        zel::ProxyChunkReader reader(chunk);
        zel::ProxyChunkEvent event;
        size_t index = 0;
        bool inPlace = true;
        while (reader.Next(event)) {
            FUZZ_REQUIRE(index < steps.size());
            CheckEvent(event, steps[index], inPlace, chunk);
            inPlace = inPlace && !IsControl(steps[index].kind);
            ++index;
        }
        FUZZ_REQUIRE(index == steps.size());
        FUZZ_REQUIRE(!reader.Next(event));
    }
    return 0;
}
