#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/proxy/NtlmMessages.h"
#include "service/proxy/ProxyAuthScheme.h"

namespace zel {

// Where an AUTHENTICATE's time and client challenge come from: the
// library's clock and libcrypto's random source, unless a test fixes them.
struct NtlmClientInputs {
    // FILETIME: 100 ns units since 1601-01-01 UTC.
    std::function<uint64_t()> fileTimeNow;
    std::function<bool(NtlmChallengeBytes&)> clientChallenge;

    static NtlmClientInputs System();
};

// NTLM proxy authentication, NTLMv2 only: NEGOTIATE on the first 407
// ("NTLM" alone), AUTHENTICATE on the 407 that carries the CHALLENGE, all
// on one connection. The user name may carry a domain ("DOMAIN\user" or
// "user@domain"); without one the domain is empty. A password is needed:
// answering with an empty one would only count a failed logon against the
// account.
class NtlmAuth : public ProxyAuthScheme {
public:
    explicit NtlmAuth(ProxyAuthTarget target, NtlmClientInputs inputs = NtlmClientInputs::System());
    ~NtlmAuth() override;
    NtlmAuth(const NtlmAuth&) = delete;
    NtlmAuth& operator=(const NtlmAuth&) = delete;

    // Whether the scheme can answer for target: a user name and a password
    // are given. Cheap (no network), so the chooser can fall to the next
    // scheme offered. A host without MD4 is told so by the first Answer.
    static bool Available(const ProxyAuthTarget& target);

    const char* Name() const override { return "NTLM"; }
    bool ConnectionBound() const override { return true; }
    bool Answer(const std::string& challenge, std::string& authorization, std::string& error) override;

private:
    enum class Leg { Start, NegotiateSent, AuthenticateSent };

    bool Negotiate(std::string& authorization, std::string& error);
    bool Authenticate(const std::string& challenge, std::string& authorization, std::string& error);
    bool TakeCredentials(std::string& error);

    ProxyAuthTarget target;
    NtlmClientInputs inputs;
    Leg leg = Leg::Start;
    // UTF-16LE, made when the NEGOTIATE goes out.
    std::string user;
    std::string upperUser;
    std::string domain;
    std::string password;
};

}  // namespace zel
