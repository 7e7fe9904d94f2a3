/*
 * Carries out the client side of an NTLMv2 proxy handshake as a small state machine. Answer looks
 * at leg and at whether the challenge carries a token, then calls Negotiate for the first message
 * or Authenticate for the second; anything after that is a refusal. Negotiate prepares the user,
 * domain and password as UTF-16LE, and Authenticate relies on these fields, so the order is fixed.
 * A leg advances only when its message is ready, and failures leave a text in error.
 */
#include "service/proxy/NtlmAuth.h"

#include <openssl/crypto.h>

#include <optional>
#include <utility>

#include "platform/TimeSeam.h"
#include "service/proxy/Base64.h"
#include "service/proxy/NtlmCrypto.h"
#include "service/proxy/NtlmV2.h"
#include "service/proxy/Utf16Text.h"

namespace zel {
namespace {

constexpr char kSchemePrefix[] = "NTLM ";
// FILETIME of 1970-01-01 UTC, and its units per microsecond.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;
constexpr uint64_t kFileTimePerMicrosecond = 10;
constexpr size_t kLmResponseBytes = 24;
// MsvAvEOL alone: the target information of a proxy that sent none.
const std::string kEmptyTargetInfo(4, '\0');

// The flags of our NEGOTIATE the AUTHENTICATE keeps where the proxy agreed.
constexpr uint32_t kAnswerFlags = kNtlmFlagUnicode | kNtlmFlagRequestTarget | kNtlmFlagNtlm | kNtlmFlagAlwaysSign |
                                  kNtlmFlagExtendedSessionSecurity | kNtlmFlagTargetInfo | kNtlmFlag128 | kNtlmFlag56;

// OPENSSL_cleanse is used because a plain overwrite of memory about to be dropped may be optimised
// away. It must come before clear, which sets the size to 0.
void Cleanse(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

// Cuts trailing blanks only. Text of nothing but blanks becomes empty, so Answer sees it as a
// challenge without a token.
std::string Trimmed(const std::string& text) {
    const size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// "DOMAIN\user" or "user@domain" into user and domain; else no domain.
std::pair<std::string, std::string> SplitUserName(const std::string& userName) {
    // The backslash is looked for first, so "DOM\a@b" is user "a@b" in domain "DOM". Without one
    // the last "@" splits: "a@b@c" is user "a@b" in domain "c".
    const size_t backslash = userName.find('\\');
    if (backslash != std::string::npos) return {userName.substr(backslash + 1), userName.substr(0, backslash)};
    const size_t at = userName.rfind('@');
    if (at != std::string::npos) return {userName.substr(0, at), userName.substr(at + 1)};
    return {userName, std::string()};
}

}  // namespace

NtlmClientInputs NtlmClientInputs::System() {
    NtlmClientInputs inputs;
    // One second after the Unix epoch is 1000000 microseconds, hence 10000000 units on top of the
    // epoch's own FILETIME.
    inputs.fileTimeNow = [] { return kUnixEpochFileTime + TimeSeam::UtcMicroseconds() * kFileTimePerMicrosecond; };
    inputs.clientChallenge = [](NtlmChallengeBytes& out) {
        std::string error;
        const NtlmCrypto* crypto = NtlmCrypto::Get(error);
        return crypto && crypto->RandomBytes(out.data(), out.size());
    };
    return inputs;
}

NtlmAuth::NtlmAuth(ProxyAuthTarget target, NtlmClientInputs inputs)
    : target(std::move(target)), inputs(std::move(inputs)) {}

bool NtlmAuth::Available(const ProxyAuthTarget& target) {
    return !target.userName.empty() && !target.password.empty();
}

// The password is held twice, as given in target and as UTF-16LE from TakeCredentials; both are
// wiped.
NtlmAuth::~NtlmAuth() {
    Cleanse(password);
    Cleanse(target.password);
}

bool NtlmAuth::Answer(const std::string& challenge, std::string& authorization, std::string& error) {
    const std::string token = Trimmed(challenge);
    switch (leg) {
        case Leg::Start:
            // A token here answers a message that this object never sent, so there is no handshake
            // it could belong to.
            if (!token.empty()) {
                error = "NTLM: the proxy sent a challenge before the client negotiated";
                return false;
            }
            return Negotiate(authorization, error);
        case Leg::NegotiateSent:
            if (token.empty()) {
                error = "NTLM: the proxy broke off the handshake (no challenge after the negotiation)";
                return false;
            }
            return Authenticate(token, authorization, error);
        case Leg::AuthenticateSent:
            break;
    }
    error = "NTLM: the proxy refused the credentials";
    return false;
}

// Converts into locals first and moves them to the members only when every conversion has worked,
// so a failure leaves no half-set credentials. An empty domain is accepted, an empty user part
// such as in "DOMAIN\" is not.
bool NtlmAuth::TakeCredentials(std::string& error) {
    if (target.userName.empty() || target.password.empty()) {
        error = "NTLM needs a user name and a password";
        return false;
    }
    const auto [userPart, domainPart] = SplitUserName(target.userName);
    if (userPart.empty()) {
        error = "NTLM: the user name has a domain but no user";
        return false;
    }
    std::optional<std::string> wideUser = Utf16Le(userPart);
    // The name is kept in two forms: the upper-case one goes into the key, the one as typed into
    // the message.
    std::optional<std::string> wideUpperUser = Utf16LeUpper(userPart);
    std::optional<std::string> wideDomain = Utf16Le(domainPart);
    if (!wideUser || !wideUpperUser || !wideDomain) {
        error = "NTLM: the user name is not valid UTF-8";
        return false;
    }
    std::optional<std::string> widePassword = Utf16Le(target.password);
    if (!widePassword) {
        error = "NTLM: the password is not valid UTF-8";
        return false;
    }
    user = std::move(*wideUser);
    upperUser = std::move(*wideUpperUser);
    domain = std::move(*wideDomain);
    password = std::move(*widePassword);
    return true;
}

bool NtlmAuth::Negotiate(std::string& authorization, std::string& error) {
    // Everything that can fail without the proxy fails before anything is
    // sent.
    if (!NtlmCrypto::Get(error) || !TakeCredentials(error)) return false;
    const std::string message = EncodeNtlmNegotiate();
    authorization = kSchemePrefix + Base64Encode(message.data(), message.size());
    leg = Leg::NegotiateSent;
    return true;
}

// Decodes the proxy's challenge, derives the key from the stored credentials, computes both
// responses and encodes them with the names. Each failure returns before leg changes and before
// authorization is written.
bool NtlmAuth::Authenticate(const std::string& token, std::string& authorization, std::string& error) {
    const std::optional<std::string> message = Base64Decode(token);
    if (!message) {
        error = "NTLM: the proxy's challenge is not Base64";
        return false;
    }
    NtlmChallenge challenge;
    if (!DecodeNtlmChallenge(*message, challenge, error)) return false;
    const NtlmCrypto* crypto = NtlmCrypto::Get(error);
    if (!crypto) return false;
    NtlmChallengeBytes clientChallenge{};
    if (!inputs.clientChallenge(clientChallenge)) {
        error = "NTLM: no random bytes for the client challenge";
        return false;
    }
    // The proxy's own timestamp is preferred, which keeps the response independent of a difference
    // between the two clocks.
    const uint64_t time = challenge.timestamp ? *challenge.timestamp : inputs.fileTimeNow();
    const std::string& targetInfo = challenge.targetInfo.empty() ? kEmptyTargetInfo : challenge.targetInfo;

    // The key stands in for the password in both responses below, so it is derived once and wiped
    // as soon as they are computed.
    std::optional<NtlmKey> key = NtowfV2(*crypto, password, upperUser, domain);
    NtlmAuthenticate answer;
    std::optional<std::string> ntResponse;
    std::optional<std::string> lmResponse;
    if (key) {
        ntResponse = NtlmV2Response(*crypto, *key, challenge.serverChallenge,
                                    NtlmV2ClientBlob(time, clientChallenge, targetInfo));
        // With a timestamp from the proxy the LM response is left zero.
        lmResponse = challenge.timestamp ? std::string(kLmResponseBytes, '\0')
                                         : LmV2Response(*crypto, *key, challenge.serverChallenge, clientChallenge);
        OPENSSL_cleanse(key->data(), key->size());
    }
    // One check covers three failures: without a key neither response was attempted, and either
    // computation may have failed by itself.
    if (!ntResponse || !lmResponse) {
        error = "NTLM: OpenSSL could not compute the NTLMv2 response";
        return false;
    }
    // Flags the proxy did not return are dropped. Unicode is set regardless, because user and
    // domain exist only as UTF-16LE.
    answer.flags = (challenge.flags & kAnswerFlags) | kNtlmFlagUnicode;
    answer.lmResponse = std::move(*lmResponse);
    answer.ntResponse = std::move(*ntResponse);
    answer.domain = domain;
    answer.user = user;
    const std::optional<std::string> encoded = EncodeNtlmAuthenticate(answer);
    if (!encoded) {
        error = "NTLM: the answer does not fit an AUTHENTICATE message (names or target information too long)";
        return false;
    }
    authorization = kSchemePrefix + Base64Encode(encoded->data(), encoded->size());
    // From here on any further challenge means that the proxy did not accept the answer, whatever
    // token it carries.
    leg = Leg::AuthenticateSent;
    return true;
}

}  // namespace zel
