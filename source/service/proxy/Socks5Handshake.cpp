/*
 * Leads a SOCKS5 proxy through method choice, optional password authentication and the connect
 * request. The request is built before the object exists and kept in request_ until the proxy has
 * settled authentication. Each reply handler queues the next message and moves stage_ on, and
 * stage_ in turn tells ReplyLength and OnReply how to read the next reply. Failures carry a flag
 * saying whether another try could help.
 */
#include "service/proxy/Socks5Handshake.h"

#include <boost/asio/ip/address.hpp>

#include "log/LogUtil.h"

namespace zel {
namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kAuthVersion = 0x01;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodPassword = 0x02;
constexpr uint8_t kNoAcceptableMethod = 0xFF;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypName = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;
constexpr uint8_t kSucceeded = 0x00;
// VER REP RSV ATYP, then the bound address and port.
constexpr size_t kReplyHead = 4;
constexpr size_t kPortBytes = 2;

std::string Port(unsigned short port) {
    return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// The length must fit one byte, which Make checks for every field before it gets here. An empty
// field becomes a single 00.
std::string WithLength(const std::string& field) { return static_cast<char>(field.size()) + field; }

// VER CMD RSV ATYP DST.ADDR DST.PORT
std::string ConnectRequest(const SocksTarget& target) {
    std::string request{static_cast<char>(kVersion), static_cast<char>(kCommandConnect), 0};
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(target.host, error);
    if (error) {
        // The name is sent unresolved behind its length: example.com with port 443 gives 05 01 00
        // 03 0B, the eleven characters, then 01 BB.
        request += static_cast<char>(kAtypName) + WithLength(target.host);
    } else if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        request += static_cast<char>(kAtypIPv4) + std::string(bytes.begin(), bytes.end());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        request += static_cast<char>(kAtypIPv6) + std::string(bytes.begin(), bytes.end());
    }
    return request + Port(target.port);
}

// Uses the same parser as ConnectRequest, so both agree on which hosts go as binary addresses and
// need no name length check.
bool IsAddress(const std::string& host) {
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}

// Codes after which asking again later may succeed: the tunnel server or the
// way to it may come back.
bool Transient(unsigned code) {
    // Refusals by ruleset (0x02), unsupported commands or address types (0x07, 0x08) and
    // unassigned codes fall to the default and end the session.
    switch (code) {
        case 0x01:  // general failure
        case 0x03:  // network unreachable
        case 0x04:  // host unreachable
        case 0x05:  // connection refused
        case 0x06:  // TTL expired
            return true;
        default:
            return false;
    }
}

}  // namespace

std::unique_ptr<Socks5Handshake> Socks5Handshake::Make(const SocksTarget& target, std::string& error) {
    if (!IsAddress(target.host) && (target.host.empty() || target.host.size() > kMaxField)) {
        error = FormatString("SOCKS5 host name of %u bytes, a request carries 1 to %u",
                             static_cast<unsigned>(target.host.size()), static_cast<unsigned>(kMaxField));
        return nullptr;
    }
    // Both fields are checked even when the user name is empty and the password will not be sent.
    if (target.userName.size() > kMaxField || target.password.size() > kMaxField) {
        error = FormatString("SOCKS5 user name or password over %u bytes", static_cast<unsigned>(kMaxField));
        return nullptr;
    }
    return std::unique_ptr<Socks5Handshake>(new Socks5Handshake(target, ConnectRequest(target)));
}

// The greeting offers 05 01 00 without a user name and 05 02 00 02 with one, so a proxy that needs
// no password may still skip authentication.
Socks5Handshake::Socks5Handshake(const SocksTarget& target, std::string request)
    : target_(target), request_(std::move(request)) {
    if (target_.userName.empty()) {
        Queue({static_cast<char>(kVersion), 1, static_cast<char>(kMethodNone)});
    } else {
        Queue({static_cast<char>(kVersion), 2, static_cast<char>(kMethodNone), static_cast<char>(kMethodPassword)});
    }
}

const char* Socks5Handshake::ReplyText(unsigned code) {
    switch (code) {
        case 0x01: return "general failure";
        case 0x02: return "connection not allowed by ruleset";
        case 0x03: return "network unreachable";
        case 0x04: return "host unreachable";
        case 0x05: return "connection refused";
        case 0x06: return "TTL expired";
        case 0x07: return "command not supported";
        case 0x08: return "address type not supported";
        default: return "unassigned reply code";
    }
}

// The answer grows as bytes arrive, and Feed asks again after each part. A successful reply ends
// up at 10 bytes for IPv4, 22 for IPv6 and 7 plus the name's length for a name.
size_t Socks5Handshake::ReplyLength() const {
    if (stage_ != Stage::kReply) return 2;
    if (Gathered() < kReplyHead) return kReplyHead;
    const uint8_t* reply = Reply();
    // A failure or a reply OnConnectReply refuses: nothing more is needed.
    if (reply[0] != kVersion || reply[1] != kSucceeded) return kReplyHead;
    switch (reply[3]) {
        case kAtypIPv4: return kReplyHead + 4 + kPortBytes;
        case kAtypIPv6: return kReplyHead + 16 + kPortBytes;
        // The name's length is the fifth byte, so that byte is asked for before reply[4] is read.
        // A 255-byte name gives 262, exactly kMaxReply.
        case kAtypName: return Gathered() <= kReplyHead ? kReplyHead + 1 : kReplyHead + 1 + reply[4] + kPortBytes;
        // An unknown address type has no known length; stopping at the head lets OnConnectReply
        // refuse it instead of waiting for more.
        default: return kReplyHead;
    }
}

SocksHandshake::Step Socks5Handshake::OnReply() {
    switch (stage_) {
        case Stage::kMethod: return OnMethod();
        case Stage::kAuth: return OnAuth();
        case Stage::kReply: break;
    }
    return OnConnectReply();
}

SocksHandshake::Step Socks5Handshake::OnMethod() {
    const uint8_t version = Reply()[0];
    const uint8_t method = Reply()[1];
    if (version != kVersion) return Fail(FormatString("SOCKS5 proxy answered version %u, not 5", version), true);
    if (method == kNoAcceptableMethod) return Fail("SOCKS5 proxy: no acceptable methods", true);
    // Without a user name the password method was not offered, so a proxy choosing it falls
    // through to the failure below.
    if (method == kMethodPassword && !target_.userName.empty()) {
        Queue(static_cast<char>(kAuthVersion) + WithLength(target_.userName) + WithLength(target_.password));
        stage_ = Stage::kAuth;
        return Step::kNeedMore;
    }
    if (method != kMethodNone) {
        return Fail(FormatString("SOCKS5 proxy chose method 0x%02x, which was not offered", method), true);
    }
    // No authentication is wanted, even if a user name was offered, so the connect request goes
    // out at once.
    Queue(request_);
    stage_ = Stage::kReply;
    return Step::kNeedMore;
}

SocksHandshake::Step Socks5Handshake::OnAuth() {
    const uint8_t version = Reply()[0];
    const uint8_t status = Reply()[1];
    // The authentication exchange has its own version number, 1, not the 5 of the other replies.
    if (version != kAuthVersion) {
        return Fail(FormatString("SOCKS5 proxy answered authentication version %u, not 1", version), true);
    }
    if (status != 0) return Fail(FormatString("SOCKS5 proxy: username/password rejected (status %u)", status), true);
    // The connect request waits until here because the proxy takes it only after accepting the
    // credentials.
    Queue(request_);
    stage_ = Stage::kReply;
    return Step::kNeedMore;
}

SocksHandshake::Step Socks5Handshake::OnConnectReply() {
    const uint8_t* reply = Reply();
    if (reply[0] != kVersion) return Fail(FormatString("SOCKS5 proxy answered version %u, not 5", reply[0]), true);
    // The code is judged before the address type, since a failure reply is gathered only up to its
    // head and its address has no use here.
    if (reply[1] != kSucceeded) {
        return Fail(FormatString("SOCKS5 proxy reply 0x%02x: %s", reply[1], ReplyText(reply[1])),
                    !Transient(reply[1]));
    }
    if (reply[3] != kAtypIPv4 && reply[3] != kAtypIPv6 && reply[3] != kAtypName) {
        return Fail(FormatString("SOCKS5 proxy reply with address type %u", reply[3]), true);
    }
    // The bound address was gathered only to find where the reply ends; nothing reads it.
    return Step::kDone;
}

}  // namespace zel
