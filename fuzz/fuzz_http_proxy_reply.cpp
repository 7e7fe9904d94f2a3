// An HTTP proxy's reply to CONNECT: the 407, 200 and other-status checks must
// answer as the text rules say (status wholly within the first 32 characters,
// the header end within the window after it, the text cut at a first zero
// byte), and change nothing in the buffer but the terminator byte.
#include <algorithm>
#include <optional>
#include <string>

#include "FuzzCheck.h"
#include "service/proxy/HttpProxyReply.h"

namespace {

using namespace zel::fuzz;

constexpr size_t kStatusWindow = 32;
constexpr size_t kStatusText = 12;  // "HTTP/1.x NNN"
constexpr size_t kAuthWindow = 1024;
constexpr size_t kConnectedWindow = 512;
const std::string kHeaderEnd = "\r\n\r\n";

// A full buffer has its last data byte overwritten by the terminator.
bool OverLastByte(size_t size, Placement placement) {
    return placement == Placement::kAtEnd || size == zel::QMPacketBuffer::kPayloadRoom;
}

// The reply as the checks read it: up to the terminator, then to a zero byte.
std::string ReplyText(const uint8_t* data, size_t size, Placement placement) {
    return TextField(data, OverLastByte(size, placement) ? size - 1 : size);
}

// Where the first of the two status texts starts within the window.
size_t FindStatus(const std::string& text, const std::string& http11, const std::string& http10) {
    const std::string window = text.substr(0, kStatusWindow);
    const size_t at = window.find(http11);
    return at != std::string::npos ? at : window.find(http10);
}

bool HeaderEndAfter(const std::string& text, size_t status, size_t window) {
    return text.substr(status + kStatusText, window).find(kHeaderEnd) != std::string::npos;
}

bool Complete(const std::string& text, const char* code, size_t window) {
    const size_t status = FindStatus(text, std::string("HTTP/1.1 ") + code, std::string("HTTP/1.0 ") + code);
    return status != std::string::npos && HeaderEndAfter(text, status, window);
}

std::optional<std::string> OtherStatus(const std::string& text) {
    const size_t status = FindStatus(text, "HTTP/1.1 ", "HTTP/1.0 ");
    if (status == std::string::npos || status + kStatusText > std::min(text.size(), kStatusWindow)) return std::nullopt;
    if (!HeaderEndAfter(text, status, kAuthWindow)) return std::nullopt;
    const std::string code = text.substr(status + 9, 3);
    if (code == "200" || code == "407") return std::nullopt;
    return text.substr(status, text.find("\r\n", status) - status);
}

// Runs one check on a fresh placement of the reply and verifies that only
// the terminator byte changed.
template <typename Check>
auto Checked(const uint8_t* data, size_t size, Placement placement, Check check) {
    const zel::PacketPtr reply = Placed(data, size, placement);
    const uint8_t* head = reply->head;
    const uint8_t* tail = reply->tail;
    const auto answer = check(*reply);
    FUZZ_REQUIRE(reply->head == head && reply->tail == tail);
    if (size == 0) return answer;
    const bool overLast = OverLastByte(size, placement);
    FUZZ_REQUIRE(std::memcmp(head, data, overLast ? size - 1 : size) == 0);
    FUZZ_REQUIRE(overLast ? tail[-1] == 0 : *tail == 0);
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size = std::min(size, zel::QMPacketBuffer::kPayloadRoom);  // what one buffer holds
    for (const Placement placement : kPlacements) {
        const std::string text = size ? ReplyText(data, size, placement) : std::string();
        const bool auth =
            Checked(data, size, placement, [](zel::QMPacketBuffer& reply) { return zel::IsProxyAuthRequired(reply); });
        const bool connected =
            Checked(data, size, placement, [](zel::QMPacketBuffer& reply) { return zel::IsProxyConnected(reply); });
        const auto other = Checked(data, size, placement, zel::ProxyReplyOtherStatus);
        FUZZ_REQUIRE(auth == (size > 0 && Complete(text, "407", kAuthWindow)));
        FUZZ_REQUIRE(connected == (size > 0 && Complete(text, "200", kConnectedWindow)));
        FUZZ_REQUIRE(other == (size > 0 ? OtherStatus(text) : std::nullopt));
    }
    return 0;
}
