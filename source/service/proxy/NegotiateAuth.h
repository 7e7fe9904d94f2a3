#pragma once

#include <memory>
#include <optional>
#include <string>

#include "service/proxy/ProxyAuthScheme.h"

namespace zel {

// Negotiate (SPNEGO over GSSAPI, RFC 4559) for the service HTTP@<proxy host>.
// Without a password it uses the host user's Kerberos ticket cache (single
// sign-on, KRB5CCNAME respected); with one it acquires credentials for the
// user name with it, in memory, leaving the host's ticket cache alone.
// SPNEGO picks the mechanism: Kerberos, or NTLM where the host installed
// gss-ntlmssp. Mutual authentication is not asked for, so the token of the
// proxy's final reply is not needed.
//
//   client                         proxy
//   CONNECT ------------------------>
//   <----------------- 407, Negotiate
//   CONNECT, Negotiate <token> ----->   (same connection)
//   <----------- 200 (or 407, Negotiate <token> for one more leg)
class NegotiateAuth : public ProxyAuthScheme {
public:
    explicit NegotiateAuth(ProxyAuthTarget target);
    ~NegotiateAuth() override;
    NegotiateAuth(const NegotiateAuth&) = delete;
    NegotiateAuth& operator=(const NegotiateAuth&) = delete;

    // Whether the scheme can be tried for target: it names the proxy host.
    // Credentials are looked for by the first Answer, which fails at once
    // (no network) without a ticket cache or a password, saying so in words
    // the host sees; the chooser then goes on to the next scheme offered.
    static bool Available(const ProxyAuthTarget& target);

    const char* Name() const override;
    bool ConnectionBound() const override;
    bool Answer(const std::string& challenge, std::string& authorization, std::string& error) override;

private:
    struct Handles;

    bool AcquireCredentials(std::string& error);
    bool ImportTargetName(std::string& error);
    // One gss_init_sec_context step: the proxy's token (none on the first
    // leg) in, the token to send out.
    bool NextLeg(const std::optional<std::string>& token, std::string& output, std::string& error);
    std::string ServiceName() const;

    ProxyAuthTarget target_;
    std::unique_ptr<Handles> handles_;
    // A token was sent; a later challenge without one means the proxy refused it.
    bool answered_ = false;
};

}  // namespace zel
