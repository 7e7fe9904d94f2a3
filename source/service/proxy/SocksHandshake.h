#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zelclient.h"

namespace zel {

// Where a SOCKS proxy is asked to connect, and who asks.
struct SocksTarget {
    // An IPv4 or IPv6 address text, or a host name the proxy resolves.
    std::string host;
    unsigned short port = 0;
    // Empty: no authentication is offered.
    std::string userName;
    std::string password;
};

// One SOCKS handshake on one proxy connection, as a socket-free state
// machine the session drives: it writes what TakeOutgoing gives and feeds
// every byte the proxy sends until Feed says done or failed. Replies cut
// anywhere by TCP are joined here (each reply is at most kMaxReply bytes);
// Feed consumes only the handshake's bytes, so what follows the last reply
// in the same read is the tunnel's.
//
// Failures come in two kinds, told by FailureEnds():
//   ends the session  the proxy will answer the same way on every try:
//                     credentials rejected, no acceptable method, not allowed
//                     by its rules, a command or address type it does not
//                     support, an unassigned code, a reply that is not SOCKS,
//                     SOCKS4's identd answers
//   a failed connect  the tunnel server may come back: SOCKS5's general
//                     failure, network or host unreachable, refused, TTL
//                     expired; SOCKS4's rejected or failed. A resumable
//                     session that was established retries by the reconnect
//                     rules, any other session ends
class SocksHandshake {
public:
    enum class Step { kNeedMore, kDone, kFailed };

    // The longest reply of either protocol: SOCKS5 with a 255-byte name.
    static constexpr size_t kMaxReply = 4 + 1 + 255 + 2;
    // The most a length byte can say (names, user names, passwords).
    static constexpr size_t kMaxField = 255;

    virtual ~SocksHandshake() = default;

    // "SOCKS5" or "SOCKS4": the name every line about the proxy uses.
    virtual const char* Name() const = 0;

    // The bytes to write to the proxy now (empty: nothing to write). The
    // first call gives the opening message.
    std::string TakeOutgoing();

    // Takes the proxy's bytes; used says how many of size belong to the
    // handshake (all of them unless the result is kDone).
    Step Feed(const uint8_t* data, size_t size, size_t& used);

    // After kFailed: why, in words naming the protocol and the reply code.
    // Never carries a credential.
    const std::string& Failure() const { return failure_; }
    bool FailureEnds() const { return failureEnds_; }

protected:
    SocksHandshake() = default;

    // The reply now awaited is complete in reply_ (its length given by
    // ReplyLength): acts on it, queues what to send next.
    virtual Step OnReply() = 0;
    // How long the awaited reply is, judged from the bytes gathered so far
    // (which may be fewer than it needs to tell: return more than gathered).
    virtual size_t ReplyLength() const = 0;

    void Queue(const std::string& bytes) { outgoing_ += bytes; }
    Step Fail(const std::string& why, bool ends);
    const uint8_t* Reply() const { return reply_; }
    size_t Gathered() const { return gathered_; }

private:
    std::string outgoing_;
    uint8_t reply_[kMaxReply] = {};
    size_t gathered_ = 0;
    std::string failure_;
    bool failureEnds_ = false;
    bool over_ = false;
};

// The handshake for the proxy record's type (ZELNetworkProxySock5: SOCKS5,
// ZELNetworkProxySock4: SOCKS4a, or SOCKS4 when host is an IPv4 address).
// Null when the target cannot be asked for; error then says why (a field
// over 255 bytes, a NUL in a SOCKS4 field, an IPv6 address for SOCKS4),
// naming no credential.
std::unique_ptr<SocksHandshake> MakeSocksHandshake(ZELNetworkProxyType type, const SocksTarget& target,
                                                   std::string& error);

}  // namespace zel
