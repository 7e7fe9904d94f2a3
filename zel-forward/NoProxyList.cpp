/*
 * Decides whether a host is exempt from the proxy by walking a comma-separated list until one
 * entry fits. The host is normalized once, and whether it parses as an address picks the matcher
 * for the whole walk: addresses are compared bit by bit in network order, names by suffix in lower
 * case. Nothing here looks a name up, so the same list and host give the same answer on each call.
 */
#include "NoProxyList.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zelforward {
namespace {

constexpr const char* kSpace = " \t\r\n";

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string WithoutBrackets(const std::string& text) {
    // The size test leaves "[]" as it is instead of turning it into an empty name.
    return text.size() > 2 && text.front() == '[' && text.back() == ']' ? text.substr(1, text.size() - 2) : text;
}

// An address in network order: 4 or 16 bytes used.
struct Address {
    int family = AF_UNSPEC;
    unsigned char bytes[sizeof(in6_addr)] = {};
    unsigned bits() const { return family == AF_INET ? 32 : 128; }
};

bool ParseAddress(const std::string& text, Address& out) {
    if (::inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
        out.family = AF_INET;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) {
        out.family = AF_INET6;
        return true;
    }
    return false;
}

// Compares whole bytes first, then the leading bits of the next one. With bits at 12, whole is 1,
// rest is 4 and the mask is 0xF0, so second bytes of 16 and 20 agree: both give 16.
bool SamePrefix(const Address& a, const Address& b, unsigned bits) {
    const unsigned whole = bits / 8;
    const unsigned rest = bits % 8;
    if (std::memcmp(a.bytes, b.bytes, whole) != 0) return false;
    // Also keeps a full-length prefix from looking at a byte past the address.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// An address entry: ADDRESS, ADDRESS/BITS, [V6], [V6]:PORT or V4:PORT.
bool AddressEntryMatches(const std::string& entry, const Address& host) {
    std::string text = entry;
    if (!text.empty() && text[0] == '[') {
        text = text.substr(1, text.find(']') == std::string::npos ? std::string::npos : text.find(']') - 1);
    } else if (text.find(':') == text.rfind(':') && text.find(':') != std::string::npos) {
        text.resize(text.find(':'));  // one colon: a port after an IPv4 address
    }
    unsigned bits = host.bits();
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        // At most three digits, so stoul cannot overflow; a length such as 999 fails the range
        // check below.
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        bits = static_cast<unsigned>(std::stoul(digits));
        text.resize(slash);
    }
    Address address;
    // The range check comes before SamePrefix, whose memcmp relies on it to stay inside the 16
    // bytes.
    return ParseAddress(text, address) && address.family == host.family && bits <= host.bits() &&
           SamePrefix(address, host, bits);
}

// A name entry: NAME, .NAME or NAME:PORT, matching NAME and names below it.
bool NameEntryMatches(std::string entry, const std::string& host) {
    if (entry.find(':') != std::string::npos) entry.resize(entry.find(':'));
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) return false;
    if (host == entry) return true;
    // The character before the suffix must be a dot: the entry corp matches a.corp but not acorp.
    return host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
           host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

bool NoProxyList::Matches(const std::string& host, std::string& entry) const {
    std::string name = Lower(WithoutBrackets(Trim(host)));
    while (!name.empty() && name.back() == '.') name.pop_back();
    Address address;
    const bool isAddress = ParseAddress(name, address);
    size_t start = 0;
    while (start <= list_.size()) {
        // Without a further comma the end of the list stands in, and start then moves one past it,
        // which ends the loop.
        const size_t comma = std::min(list_.find(',', start), list_.size());
        const std::string written = Trim(list_.substr(start, comma - start));
        const std::string candidate = Lower(written);
        start = comma + 1;
        if (candidate.empty()) continue;
        const bool matches = candidate == "*" ||
                             (isAddress ? AddressEntryMatches(candidate, address) : NameEntryMatches(candidate, name));
        if (matches) {
            entry = written;
            return true;
        }
    }
    return false;
}

}  // namespace zelforward
