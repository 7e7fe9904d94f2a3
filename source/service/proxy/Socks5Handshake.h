#pragma once

#include <memory>
#include <string>

#include "service/proxy/SocksHandshake.h"

namespace zel {

// SOCKS5 (RFC 1928) with username/password authentication (RFC 1929):
//
//   session                                     proxy
//     | -- 05 n methods (00, and 02 with a user) -->|
//     | <-- 05 method -------------------------------|
//     | -- 01 ulen user plen password -------------->| (method 02 only)
//     | <-- 01 status -------------------------------|
//     | -- 05 01 00 atyp address port -------------->| atyp 1 IPv4, 4 IPv6, 3 name
//     | <-- 05 rep 00 atyp bound-address port -------|
//
// A host name goes to the proxy as a name (atyp 3): the proxy resolves it.
class Socks5Handshake final : public SocksHandshake {
public:
    static std::unique_ptr<Socks5Handshake> Make(const SocksTarget& target, std::string& error);

    const char* Name() const override { return "SOCKS5"; }

    // The reply code's words (REP 0x01..0x08), "unassigned reply code" otherwise.
    static const char* ReplyText(unsigned code);

private:
    enum class Stage { kMethod, kAuth, kReply };

    Socks5Handshake(const SocksTarget& target, std::string request);

    Step OnReply() override;
    size_t ReplyLength() const override;
    Step OnMethod();
    Step OnAuth();
    Step OnConnectReply();

    const SocksTarget target_;
    const std::string request_;
    Stage stage_ = Stage::kMethod;
};

}  // namespace zel
