#pragma once

#include <string>

namespace zel {

// What a scheme knows when it answers a proxy for one session's CONNECT.
struct ProxyAuthTarget {
    // The proxy as the record names it: Negotiate asks for the service
    // HTTP@proxyHost.
    std::string proxyHost;
    // "host:port" of the CONNECT request line: Digest's uri.
    std::string connectTarget;
    // May carry a domain: "DOMAIN\user" or "user@domain".
    std::string userName;
    // Empty: the scheme uses what the host user already holds (a Kerberos
    // ticket cache), where it can.
    std::string password;
};

// One HTTP proxy authentication scheme answering the challenges of one
// CONNECT exchange. An object lives for one exchange: a multi-leg scheme
// keeps its handshake state between calls. The session keeps the flow
// (which connection, when to retry); the scheme only turns challenges into
// answers.
class ProxyAuthScheme {
public:
    virtual ~ProxyAuthScheme() = default;

    // "Basic", "Digest", "NTLM" or "Negotiate": the token of the
    // Proxy-Authenticate header, and the name every line about it uses.
    virtual const char* Name() const = 0;

    // True when the legs of the handshake must share one connection (NTLM,
    // Negotiate): the 407 is then read to its end and the next CONNECT goes
    // on the same connection.
    virtual bool ConnectionBound() const = 0;

    // The value of the Proxy-Authorization header for the next CONNECT.
    // challenge: what follows the scheme's token in the proxy's
    // Proxy-Authenticate header, without leading blanks (empty where the
    // header has the token alone, as in NTLM's first leg).
    // False when the scheme cannot answer; error then says why in words that
    // name the scheme and carry no secret, token or hash.
    virtual bool Answer(const std::string& challenge, std::string& authorization, std::string& error) = 0;
};

}  // namespace zel
