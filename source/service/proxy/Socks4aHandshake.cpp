/*
 * Asks a SOCKS4 proxy for a connection with one request and judges its one fixed-size reply. Make
 * checks the target, chooses between the address form and the name form, and hands the finished
 * bytes to the constructor, which queues them for TakeOutgoing. The base class's Feed then gathers
 * eight bytes and calls OnReply, which ends the handshake either way.
 */
#include "service/proxy/Socks4aHandshake.h"

#include <boost/asio/ip/address.hpp>

#include "log/LogUtil.h"

namespace zel {
namespace {

constexpr uint8_t kVersion = 0x04;
constexpr uint8_t kReplyVersion = 0x00;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kGranted = 0x5A;
constexpr uint8_t kRejected = 0x5B;
// VN CD DSTPORT DSTIP
constexpr size_t kReplyBytes = 8;
// 0.0.0.x with x non-zero: the host name follows the user id.
constexpr char kNameFollows[] = {0, 0, 0, 1};

// The port goes high byte first: 443 (0x01BB) gives 04 01 01 BB.
std::string Head(unsigned short port) {
    return std::string{static_cast<char>(kVersion), static_cast<char>(kCommandConnect), static_cast<char>(port >> 8),
                       static_cast<char>(port & 0xFF)};
}

}  // namespace

std::unique_ptr<Socks4aHandshake> Socks4aHandshake::Make(const SocksTarget& target, std::string& error) {
    const std::string& user = target.userName;
    // A NUL ends the user id on the wire, so one inside it would make the proxy read the rest as
    // the host name.
    if (user.size() > kMaxField || user.find('\0') != std::string::npos) {
        error = FormatString("SOCKS4 user id must be at most %u bytes without NUL", static_cast<unsigned>(kMaxField));
        return nullptr;
    }
    boost::system::error_code parseError;
    const boost::asio::ip::address address = boost::asio::ip::make_address(target.host, parseError);
    if (!parseError && address.is_v6()) {
        error = "SOCKS4 cannot carry the IPv6 address " + target.host;
        return nullptr;
    }
    // An address that parsed and is not IPv6 goes as its four bytes, with no host name behind the
    // user id.
    if (!parseError) {
        const auto bytes = address.to_v4().to_bytes();
        const std::string request = Head(target.port) + std::string(bytes.begin(), bytes.end()) + user + '\0';
        return std::unique_ptr<Socks4aHandshake>(new Socks4aHandshake(request));
    }
    const std::string& name = target.host;
    // Text that is no address is taken as a name. It is NUL-terminated too, hence the same check,
    // and an empty one would name no host.
    if (name.empty() || name.size() > kMaxField || name.find('\0') != std::string::npos) {
        error = FormatString("SOCKS4 host name of %u bytes, a request carries 1 to %u without NUL",
                             static_cast<unsigned>(name.size()), static_cast<unsigned>(kMaxField));
        return nullptr;
    }
    // kNameFollows begins with zero bytes, so its length is passed explicitly; read as a C string
    // it would be empty.
    const std::string request =
        Head(target.port) + std::string(kNameFollows, sizeof(kNameFollows)) + user + '\0' + name + '\0';
    return std::unique_ptr<Socks4aHandshake>(new Socks4aHandshake(request));
}

Socks4aHandshake::Socks4aHandshake(const std::string& request) { Queue(request); }

const char* Socks4aHandshake::ReplyText(unsigned code) {
    switch (code) {
        case 0x5B: return "request rejected or failed";
        case 0x5C: return "no identd reachable on the client";
        case 0x5D: return "identd reports another user id";
        default: return "unassigned reply code";
    }
}

size_t Socks4aHandshake::ReplyLength() const { return kReplyBytes; }

// Rejected or failed is a failed connect (the tunnel server may come back);
// the identd answers will not change on another try.
SocksHandshake::Step Socks4aHandshake::OnReply() {
    // Only the first two bytes matter; the port and address behind them are gathered, so that they
    // do not reach the tunnel, but not looked at.
    const uint8_t version = Reply()[0];
    const uint8_t code = Reply()[1];
    if (version != kReplyVersion) {
        return Fail(FormatString("SOCKS4 proxy answered version %u, not 0", version), true);
    }
    if (code == kGranted) return Step::kDone;
    // Only 0x5B leaves the session free to retry; 0x5C, 0x5D and unassigned codes end it.
    return Fail(FormatString("SOCKS4 proxy reply 0x%02x: %s", code, ReplyText(code)), code != kRejected);
}

}  // namespace zel
