#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel {
namespace server {

// One --allow rule: a network and, optionally, the ports admitted on it.
struct AllowRule {
    boost::asio::ip::address network;
    unsigned prefixLength = 0;
    // Inclusive ranges; empty admits every port.
    std::vector<std::pair<uint16_t, uint16_t>> ports;
};

// "CIDR[:PORTS]": 10.0.0.0/8, 127.0.0.1:80, 10.1.0.0/16:22,8000-8100,
// ::1/128:443, [fd00::1]:22, [fd00::]/8:1-1024. An address without a
// length names one host. Error text on a bad rule.
std::optional<AllowRule> ParseAllowRule(const std::string& text, std::string& error);

// IPv4-mapped IPv6 addresses are taken as the IPv4 address they carry, so
// a rule cannot be bypassed by spelling a destination differently.
boost::asio::ip::address CanonicalAddress(const boost::asio::ip::address& address);

// Which destinations a first connect may name and which token it must
// carry. Nothing is admitted until a rule says so.
class AccessPolicy {
public:
    void AddRule(AllowRule rule) { rules_.push_back(std::move(rule)); }
    void RequireToken(std::string token) { token_ = std::move(token); }

    bool Admits(const boost::asio::ip::address& address, uint16_t port) const;
    bool RequiresToken() const { return token_.has_value(); }
    size_t RuleCount() const { return rules_.size(); }
    // Constant-time in the token's content: no early exit on a mismatch.
    bool TokenMatches(std::string_view offered) const;

private:
    std::vector<AllowRule> rules_;
    std::optional<std::string> token_;
};

}  // namespace server
}  // namespace zel
