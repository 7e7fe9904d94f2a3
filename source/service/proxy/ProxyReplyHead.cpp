/*
 * Turns the text of a proxy's reply into its status, its challenges and the facts that decide
 * whether the connection can be used again. ParseProxyReplyHead waits for the empty line, then
 * goes through the header lines once; Reusable and Challenge answer from what it stored.
 */
#include "service/proxy/ProxyReplyHead.h"

#include <charconv>

namespace zel {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHttp10 = "HTTP/1.0 ";
constexpr std::string_view kHttp11 = "HTTP/1.1 ";
constexpr size_t kStatusDigits = 3;

unsigned StatusOf(std::string_view line) {
    if (line.substr(0, kHttp11.size()) != kHttp11 && line.substr(0, kHttp10.size()) != kHttp10) return 0;
    // Both prefixes are 9 characters long, so one offset serves either version, and the match
    // above makes sure the line reaches it.
    const std::string_view digits = line.substr(kHttp11.size(), kStatusDigits);
    unsigned status = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    // The end check demands all three digits: "HTTP/1.1 407 x" gives 407, while "HTTP/1.1 40"
    // stops one short and gives 0.
    return error == std::errc() && end == digits.data() + kStatusDigits ? status : 0;
}

}  // namespace

bool ProxyReplyHead::Reusable(uint64_t drainLimit) const {
    // Without a content length the end of the body is unknown, so the answer is no.
    return !closes && !chunked && contentLength && *contentLength <= drainLimit;
}

const ProxyChallenge* ProxyReplyHead::Challenge(std::string_view scheme) const {
    for (const ProxyChallenge& challenge : challenges)
        if (SameScheme(challenge.scheme, scheme)) return &challenge;
    return nullptr;
}

std::optional<ProxyReplyHead> ParseProxyReplyHead(std::string_view text) {
    const size_t end = text.find(kHeaderEnd);
    if (end == std::string_view::npos) return std::nullopt;
    ProxyReplyHead head;
    head.size = end + kHeaderEnd.size();
    // Keeps the line end of the last header, so each search in the loop finds one and lineEnd is
    // never npos.
    const std::string_view block = text.substr(0, end + kLineEnd.size());
    size_t lineEnd = block.find(kLineEnd);
    head.statusLine = std::string(block.substr(0, lineEnd));
    head.status = StatusOf(head.statusLine);
    bool keepAlive = false;
    for (size_t start = lineEnd + kLineEnd.size(); start < block.size(); start = lineEnd + kLineEnd.size()) {
        lineEnd = block.find(kLineEnd, start);
        const std::string_view line = block.substr(start, lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = TrimBlanks(line.substr(0, colon));
        const std::string_view value = TrimBlanks(line.substr(colon + 1));
        if (SameScheme(name, "Proxy-Authenticate")) {
            for (ProxyChallenge& challenge : ParseChallengeList(value)) head.challenges.push_back(std::move(challenge));
        } else if (SameScheme(name, "Content-Length")) {
            uint64_t length = 0;
            const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            // The whole value must be a number that fits; for "12, 12" contentLength is left as it
            // was.
            if (error == std::errc() && at == value.data() + value.size()) head.contentLength = length;
        } else if (SameScheme(name, "Transfer-Encoding")) {
            head.chunked = head.chunked || ListHasToken(value, "chunked");
        } else if (SameScheme(name, "Connection") || SameScheme(name, "Proxy-Connection")) {
            head.closes = head.closes || ListHasToken(value, "close");
            keepAlive = keepAlive || ListHasToken(value, "keep-alive");
        }
    }
    // Decided after the loop, since keep-alive may stand in any header. A close token seen there
    // still wins over it.
    if (head.statusLine.compare(0, kHttp10.size(), kHttp10) == 0 && !keepAlive) head.closes = true;
    return head;
}

}  // namespace zel
