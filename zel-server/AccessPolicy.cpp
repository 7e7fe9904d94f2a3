/*
 * Turns allow rules written as text into networks and port ranges, and checks destinations and
 * tokens against them. Addresses are reduced to one form both when a rule is parsed and when a
 * destination is checked, so the prefix comparison meets like with like. A destination passes on
 * the first rule that matches both its network and its port; without rules it is refused.
 */
#include "AccessPolicy.h"

#include <array>
#include <cstdlib>

namespace zel {
namespace server {
namespace {

using boost::asio::ip::address;

// Digits only, so signs and spaces fail where strtoul would take them. The length cap bounds the
// input, and strtoul returns its maximum on overflow, which then fails the callers' small limits.
std::optional<unsigned long> ParseNumber(const std::string& text, unsigned long max) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > max) return std::nullopt;
    return value;
}

// "22", "8000-8100", "22,80,8000-8100".
bool ParsePorts(const std::string& text, AllowRule& rule) {
    // The last item moves start past the end of the text. An empty text or a trailing comma still
    // yields one empty item, which fails as a number, so "22," is refused and a rule ending in a
    // bare colon does not come to admit every port.
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        const size_t dash = item.find('-');
        const auto low = ParseNumber(item.substr(0, dash), 65535);
        const auto high = dash == std::string::npos ? low : ParseNumber(item.substr(dash + 1), 65535);
        if (!low || !high || *low == 0 || *low > *high) return false;
        rule.ports.emplace_back(static_cast<uint16_t>(*low), static_cast<uint16_t>(*high));
        start = comma + 1;
    }
    return true;
}

std::array<unsigned char, 16> AddressBytes(const address& value) {
    std::array<unsigned char, 16> bytes{};
    if (value.is_v4()) {
        const auto v4 = value.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
    } else {
        bytes = value.to_v6().to_bytes();
    }
    return bytes;
}

bool InNetwork(const address& candidate, const AllowRule& rule) {
    if (candidate.is_v4() != rule.network.is_v4()) return false;
    const auto a = AddressBytes(candidate);
    const auto b = AddressBytes(rule.network);
    unsigned bits = rule.prefixLength;
    for (size_t i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
        const unsigned char mask = static_cast<unsigned char>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

bool PortAdmitted(uint16_t port, const AllowRule& rule) {
    if (rule.ports.empty()) return true;
    for (const auto& range : rule.ports) {
        if (port >= range.first && port <= range.second) return true;
    }
    return false;
}

}  // namespace

address CanonicalAddress(const address& value) {
    if (value.is_v6() && value.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, value.to_v6());
    }
    return value;
}

std::optional<AllowRule> ParseAllowRule(const std::string& text, std::string& error) {
    error = "bad --allow rule '" + text + "' (want CIDR[:PORTS])";
    std::string host;
    std::string rest;  // what follows the address: "/len", ":ports" or both
    // The slash is looked for before colons are counted, so "::1/128:443" splits at the slash and
    // its IPv6 colons are not taken for a port separator. Without brackets or a slash, a second
    // colon means IPv6.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else if (const size_t slash = text.find('/'); slash != std::string::npos) {
        host = text.substr(0, slash);
        rest = text.substr(slash);
    } else if (text.find(':') != text.rfind(':')) {
        host = text;  // a bare IPv6 address; ports need the bracket form
    } else {
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    boost::system::error_code ec;
    AllowRule rule;
    rule.network = CanonicalAddress(boost::asio::ip::make_address(host, ec));
    if (ec) return std::nullopt;
    // Taken after the address is made canonical: an IPv4-mapped address has become IPv4, and its
    // length may be at most 32.
    const unsigned maxLength = rule.network.is_v4() ? 32 : 128;
    rule.prefixLength = maxLength;
    std::string ports;
    if (!rest.empty() && rest[0] == '/') {
        const size_t colon = rest.find(':');
        const auto length = ParseNumber(rest.substr(1, colon == std::string::npos ? std::string::npos : colon - 1),
                                        maxLength);
        if (!length) return std::nullopt;
        rule.prefixLength = static_cast<unsigned>(*length);
        rest = colon == std::string::npos ? "" : rest.substr(colon);
    }
    if (!rest.empty()) {
        if (rest[0] != ':' || !ParsePorts(rest.substr(1), rule)) return std::nullopt;
    }
    error.clear();
    return rule;
}

bool AccessPolicy::Admits(const address& destination, uint16_t port) const {
    const address canonical = CanonicalAddress(destination);
    for (const AllowRule& rule : rules_) {
        if (InNetwork(canonical, rule) && PortAdmitted(port, rule)) return true;
    }
    return false;
}

bool AccessPolicy::TokenMatches(std::string_view offered) const {
    if (!token_) return true;
    const std::string& token = *token_;
    // Every byte of the token is compared whatever the offer holds; only the
    // token's length (not its content) shapes the time taken.
    unsigned char difference = offered.size() == token.size() ? 0 : 1;
    // A missing byte counts as zero. A short offer could then equal a token that ends in zero
    // bytes, but the length flag set above still keeps it from matching.
    for (size_t i = 0; i < token.size(); ++i) {
        const unsigned char offeredByte = i < offered.size() ? static_cast<unsigned char>(offered[i]) : 0;
        difference |= static_cast<unsigned char>(offeredByte ^ static_cast<unsigned char>(token[i]));
    }
    return difference == 0;
}

}  // namespace server
}  // namespace zel
