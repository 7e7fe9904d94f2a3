#pragma once

#include <memory>
#include <string>

#include "service/proxy/SocksHandshake.h"

namespace zel {

// SOCKS4a, or plain SOCKS4 when the target is an IPv4 address:
//
//   session                                                 proxy
//     | -- 04 01 port 0.0.0.1 userid 00 hostname 00 ------------>|  (4a: a name)
//     | -- 04 01 port a.b.c.d userid 00 ------------------------>|  (4: an IPv4 address)
//     | <-- 00 cd port address ----------------------------------|  cd 0x5A: granted
//
// The user id is the record's user name (no password exists in SOCKS4).
// SOCKS4 has no IPv6: an IPv6 target cannot be asked for.
class Socks4aHandshake final : public SocksHandshake {
public:
    static std::unique_ptr<Socks4aHandshake> Make(const SocksTarget& target, std::string& error);

    const char* Name() const override { return "SOCKS4"; }

    // The reply code's words (CD 0x5B..0x5D), "unassigned reply code" otherwise.
    static const char* ReplyText(unsigned code);

private:
    explicit Socks4aHandshake(const std::string& request);

    Step OnReply() override;
    size_t ReplyLength() const override;
};

}  // namespace zel
