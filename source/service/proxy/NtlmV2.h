#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/proxy/NtlmCrypto.h"
#include "service/proxy/NtlmMessages.h"

namespace zel {

// NTLMv2's one-way function: HMAC-MD5 keyed with MD4 of the password, over
// the upper-case user name and the domain (all UTF-16LE).
std::optional<NtlmKey> NtowfV2(const NtlmCrypto& crypto, std::string_view password, std::string_view upperUser,
                               std::string_view domain);

// The client's half of the NTLMv2 response ("temp"): version bytes, the
// time (FILETIME), the client challenge and the server's target
// information.
std::string NtlmV2ClientBlob(uint64_t fileTime, const NtlmChallengeBytes& clientChallenge,
                             std::string_view targetInfo);

// NtChallengeResponse: NTProofStr (HMAC-MD5 of the server challenge and the
// blob) followed by the blob.
std::optional<std::string> NtlmV2Response(const NtlmCrypto& crypto, const NtlmKey& responseKey,
                                          const NtlmChallengeBytes& serverChallenge, std::string_view clientBlob);

// LmChallengeResponse of NTLMv2: HMAC-MD5 of both challenges, then the
// client challenge; 24 bytes.
std::optional<std::string> LmV2Response(const NtlmCrypto& crypto, const NtlmKey& responseKey,
                                        const NtlmChallengeBytes& serverChallenge,
                                        const NtlmChallengeBytes& clientChallenge);

}  // namespace zel
