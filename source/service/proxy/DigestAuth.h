#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/proxy/ProxyAuthScheme.h"

namespace zel {

// Digest proxy authentication (RFC 7616): MD5, SHA-256 and their -sess
// forms, qop "auth" (or the form of RFC 2069 when the proxy names no qop),
// a fresh client nonce for every answer, nc counting the answers to one
// nonce, the CONNECT target as the uri. A 407 that says stale=true is
// answered again with its new nonce; any other 407 after an answer means
// the credentials were refused.
//
//   CONNECT ------------------------------------------->
//   <---- 407, Digest realm, nonce, qop, opaque, algorithm
//   CONNECT, Digest username, realm, nonce, uri, response, cnonce, nc
//   <---- 200 (or 407 stale=true: answer again with the new nonce)
class DigestAuth : public ProxyAuthScheme {
public:
    // Where the client nonce comes from: libcrypto's random source, unless a
    // test fixes it.
    using ClientNonce = std::function<std::string()>;
    static ClientNonce RandomClientNonce();

    // method: the request's method, "CONNECT" but for the published examples.
    explicit DigestAuth(ProxyAuthTarget target, ClientNonce clientNonce = RandomClientNonce(),
                        std::string method = "CONNECT");
    ~DigestAuth() override;
    DigestAuth(const DigestAuth&) = delete;
    DigestAuth& operator=(const DigestAuth&) = delete;

    // A user name and a password are given.
    static bool Available(const ProxyAuthTarget& target);

    const char* Name() const override { return "Digest"; }
    bool ConnectionBound() const override { return false; }
    bool Answer(const std::string& challenge, std::string& authorization, std::string& error) override;

private:
    ProxyAuthTarget target_;
    ClientNonce clientNonce_;
    const std::string method_;
    std::string nonce_;
    uint32_t nonceCount_ = 0;
    bool answered_ = false;
};

}  // namespace zel
