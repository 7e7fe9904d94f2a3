/*
 * Reads and writes the HTTP CONNECT dialogue with a proxy by hand, so that several request legs
 * can share one connection. ConnectRequest builds the bytes to send, and ReadProxyReply splits
 * what comes back into head and body. Status and Challenge then parse the stored head, so they
 * need a reply that has been read.
 */
#include "RawProxyExchange.h"

#include <strings.h>

#include <cstdlib>

namespace zeltest {
namespace {

constexpr const char kHeadEnd[] = "\r\n\r\n";
constexpr const char kLineEnd[] = "\r\n";
constexpr size_t kHeadLimit = 64u << 10;
constexpr const char kLengthHeader[] = "Content-Length:";
constexpr const char kChallengeHeader[] = "Proxy-Authenticate:";

// The value of each header line named name, in turn; false after the last.
bool NextHeader(const std::string& head, const char* name, size_t& at, std::string& value) {
    const size_t nameLength = std::char_traits<char>::length(name);
    // Searching for a line end first skips the status line. Leaving at on the found line's own
    // CRLF lets the next call start with the header after it.
    for (size_t line = head.find(kLineEnd, at); line != std::string::npos; line = head.find(kLineEnd, line + 2)) {
        const size_t start = line + 2;
        if (::strncasecmp(head.c_str() + start, name, nameLength) != 0) continue;
        const size_t end = head.find(kLineEnd, start);
        value = head.substr(start + nameLength, end - start - nameLength);
        value.erase(0, value.find_first_not_of(' '));
        at = end;
        return true;
    }
    return false;
}

}  // namespace

int ProxyReply::Status() const {
    // In "HTTP/1.1 407" the code starts at offset 9 and ends at 12, hence the minimum size.
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return 0;
    return std::atoi(head.c_str() + 9);
}

std::optional<std::string> ProxyReply::Challenge(const std::string& scheme) const {
    std::string value;
    for (size_t at = 0; NextHeader(head, kChallengeHeader, at, value);) {
        if (::strncasecmp(value.c_str(), scheme.c_str(), scheme.size()) != 0) continue;
        // A longer scheme name that merely begins with the wanted one is passed over.
        if (value.size() > scheme.size() && value[scheme.size()] != ' ') continue;
        std::string rest = value.substr(scheme.size());
        rest.erase(0, rest.find_first_not_of(' '));
        return rest;
    }
    return std::nullopt;
}

bool ReadProxyReply(LoopbackClient& client, ProxyReply& reply, int timeoutMs) {
    std::string in;
    if (!client.ReadUntil(kHeadEnd, in, timeoutMs, kHeadLimit)) return false;
    const size_t end = in.find(kHeadEnd) + sizeof kHeadEnd - 1;
    reply.head = in.substr(0, end);
    // The read may have gone past the blank line, so body bytes already received are kept and only
    // the shortfall is requested below.
    reply.body = in.substr(end);
    size_t at = 0;
    std::string length;
    const size_t wanted = NextHeader(reply.head, kLengthHeader, at, length) ? std::stoul(length) : 0;
    if (reply.body.size() >= wanted) return true;
    return client.ReadExactly(wanted - reply.body.size(), reply.body, timeoutMs);
}

std::string ConnectRequest(const std::string& target, const std::string& authorization) {
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!authorization.empty()) request += "Proxy-Authorization: " + authorization + "\r\n";
    return request + "\r\n";
}

}  // namespace zeltest
