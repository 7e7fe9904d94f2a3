// A SOCKS proxy's replies to the handshake: whatever the proxy sends, the
// handshake consumes only its own bytes (all of them while it needs more),
// answers the same however TCP cuts the stream, stays over once done or
// failed, writes only bounded messages, and never shows the password.
//
// Input: a flags byte (bit 0: SOCKS4, bit 1: with credentials, bit 2: a host
// name target), a cut byte, then the proxy's bytes.
#include <algorithm>
#include <memory>
#include <string>

#include "FuzzCheck.h"
#include "service/proxy/SocksHandshake.h"

namespace {

using zel::SocksHandshake;
using Step = SocksHandshake::Step;

constexpr size_t kMaxMessage = 3 + 255 + 255;  // RFC 1929's request is the longest
const std::string kPassword = "fuzz-Passw0rd";

struct Outcome {
    Step step = Step::kNeedMore;
    std::string sent;
    size_t used = 0;  // of the whole stream
    std::string failure;
    bool ends = false;
};

std::unique_ptr<SocksHandshake> Make(uint8_t flags) {
    zel::SocksTarget target;
    target.host = flags & 4 ? "tunnel.example" : "10.1.2.3";
    target.port = 443;
    if (flags & 2) {
        target.userName = "alice";
        target.password = kPassword;
    }
    std::string error;
    auto handshake = zel::MakeSocksHandshake(flags & 1 ? ZELNetworkProxySock4 : ZELNetworkProxySock5, target, error);
    FUZZ_REQUIRE(handshake != nullptr);
    return handshake;
}

void Take(SocksHandshake& handshake, Outcome& out) {
    const std::string next = handshake.TakeOutgoing();
    FUZZ_REQUIRE(next.size() <= kMaxMessage);
    out.sent += next;
}

Outcome Drive(uint8_t flags, const uint8_t* data, size_t size, size_t cut) {
    auto handshake = Make(flags);
    Outcome out;
    Take(*handshake, out);
    const size_t pieces[2][2] = {{0, cut}, {cut, size}};
    for (const auto& piece : pieces) {
        if (out.step != Step::kNeedMore) break;
        size_t used = 0;
        const size_t length = piece[1] - piece[0];
        out.step = handshake->Feed(data + piece[0], length, used);
        FUZZ_REQUIRE(used <= length);
        FUZZ_REQUIRE(out.step != Step::kNeedMore || used == length);
        out.used += used;
        Take(*handshake, out);
    }
    if (out.step == Step::kFailed) {
        out.failure = handshake->Failure();
        out.ends = handshake->FailureEnds();
        FUZZ_REQUIRE(out.failure.find(kPassword) == std::string::npos);
        FUZZ_REQUIRE(out.failure.compare(0, 5, "SOCKS") == 0);
    }
    if (out.step != Step::kNeedMore) {
        size_t used = 1;
        const uint8_t more = 0;
        FUZZ_REQUIRE(handshake->Feed(&more, 1, used) == out.step && used == 0);
        FUZZ_REQUIRE(handshake->TakeOutgoing().empty());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const uint8_t* stream = data + 2;
    const size_t length = size - 2;
    const size_t cut = data[1] % (length + 1);
    const Outcome whole = Drive(flags, stream, length, length);
    const Outcome split = Drive(flags, stream, length, cut);
    FUZZ_REQUIRE(whole.step == split.step);
    FUZZ_REQUIRE(whole.sent == split.sent);
    FUZZ_REQUIRE(whole.used == split.used);
    FUZZ_REQUIRE(whole.failure == split.failure && whole.ends == split.ends);
    return 0;
}
