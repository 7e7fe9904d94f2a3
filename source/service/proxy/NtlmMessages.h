#pragma once

// NTLM's three messages, free of sockets and of HTTP (little-endian on the
// wire, names in UTF-16LE). One handshake on one proxy connection:
//
//   session                                   HTTP proxy
//     | -- CONNECT, "NTLM" NEGOTIATE --------> |
//     | <-- 407, "NTLM" CHALLENGE ------------ |  server challenge, target info
//     | -- CONNECT, "NTLM" AUTHENTICATE -----> |  NTLMv2 response
//     | <-- 200 (or 407: credentials refused)  |

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

// NegotiateFlags bits this client uses.
constexpr uint32_t kNtlmFlagUnicode = 0x00000001;
constexpr uint32_t kNtlmFlagRequestTarget = 0x00000004;
constexpr uint32_t kNtlmFlagNtlm = 0x00000200;
constexpr uint32_t kNtlmFlagAlwaysSign = 0x00008000;
constexpr uint32_t kNtlmFlagExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kNtlmFlagTargetInfo = 0x00800000;
constexpr uint32_t kNtlmFlag128 = 0x20000000;
constexpr uint32_t kNtlmFlag56 = 0x80000000;

using NtlmChallengeBytes = std::array<uint8_t, 8>;

// The NEGOTIATE (type 1) message: Unicode, NTLM, extended session security,
// a request for the target, no domain or workstation; 32 bytes.
std::string EncodeNtlmNegotiate();

// What a CHALLENGE (type 2) message tells the client.
struct NtlmChallenge {
    uint32_t flags = 0;
    NtlmChallengeBytes serverChallenge{};
    // The target information (AV pairs up to MsvAvEOL) exactly as sent;
    // empty when the proxy sent none.
    std::string targetInfo;
    // MsvAvTimestamp of the target information, when present: FILETIME.
    std::optional<uint64_t> timestamp;
};

// Reads a CHALLENGE message from the network. Every offset and length is
// checked against the message before it is followed; the target name is
// not read (nothing here needs it). False with error (naming NTLM) when the
// bytes are not a CHALLENGE this client can answer with NTLMv2.
bool DecodeNtlmChallenge(std::string_view message, NtlmChallenge& challenge, std::string& error);

// The fields of an AUTHENTICATE (type 3) message; names in UTF-16LE.
struct NtlmAuthenticate {
    uint32_t flags = 0;
    std::string lmResponse;
    std::string ntResponse;
    std::string domain;
    std::string user;
    std::string workstation;
    std::string encryptedSessionKey;
    // Eight bytes of VERSION, or empty for none.
    std::string version;
};

// The AUTHENTICATE message: header, VERSION when given, then domain, user,
// workstation, LM and NT responses and session key in that order. None
// when a field does not fit its 16-bit length.
std::optional<std::string> EncodeNtlmAuthenticate(const NtlmAuthenticate& message);

}  // namespace zel
