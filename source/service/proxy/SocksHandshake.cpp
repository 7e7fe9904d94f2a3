/*
 * Turns a byte stream cut at arbitrary points into whole replies for the protocol classes and
 * holds what they want sent. Feed fills reply_ until ReplyLength is met, lets OnReply act, and
 * starts the next reply from empty. The caller should take the outgoing bytes after each Feed that
 * needs more.
 */
#include "service/proxy/SocksHandshake.h"

#include <algorithm>
#include <cstring>

#include "service/proxy/Socks4aHandshake.h"
#include "service/proxy/Socks5Handshake.h"

namespace zel {

std::string SocksHandshake::TakeOutgoing() {
    std::string out;
    out.swap(outgoing_);
    return out;
}

// Gathers one reply at a time, so a reply split by TCP anywhere is joined
// and the bytes behind the last one are left to the caller.
SocksHandshake::Step SocksHandshake::Feed(const uint8_t* data, size_t size, size_t& used) {
    used = 0;
    // Once over, later calls use no bytes and repeat the result.
    if (over_) return failure_.empty() ? Step::kDone : Step::kFailed;
    while (used < size) {
        // The cap keeps the copy inside reply_ whatever length a subclass reports.
        const size_t wanted = std::min(ReplyLength(), kMaxReply);
        const size_t part = std::min(wanted - gathered_, size - used);
        std::memcpy(reply_ + gathered_, data + used, part);
        gathered_ += part;
        used += part;
        // Asked again because the new bytes can lengthen the reply: a SOCKS5 name reply goes from
        // 4 to 5 to its full size.
        if (gathered_ < ReplyLength()) continue;
        const Step step = OnReply();
        gathered_ = 0;
        if (step != Step::kNeedMore) {
            over_ = true;
            return step;
        }
    }
    return Step::kNeedMore;
}

SocksHandshake::Step SocksHandshake::Fail(const std::string& why, bool ends) {
    failure_ = why;
    failureEnds_ = ends;
    return Step::kFailed;
}

std::unique_ptr<SocksHandshake> MakeSocksHandshake(ZELNetworkProxyType type, const SocksTarget& target,
                                                   std::string& error) {
    if (type == ZELNetworkProxySock5) return Socks5Handshake::Make(target, error);
    if (type == ZELNetworkProxySock4) return Socks4aHandshake::Make(target, error);
    error = "not a SOCKS proxy type";
    return nullptr;
}

}  // namespace zel
