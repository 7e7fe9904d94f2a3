/*
 * Checks NTLM proxy authentication from the bottom up: the NTLMv2 hashes and responses, the
 * message decoder and encoder, then the whole handshake through NtlmAuth, and last the UTF-16
 * conversion beneath them. The expected bytes come from one published exchange; the response,
 * client blob and target information constants are cut out of its two messages, so they must stay
 * declared after them. A handshake test builds a Target, replaces the clock and the client
 * challenge through VectorInputs so that the output is repeatable, and lets AuthenticateFor run
 * both legs. It then picks the decoded message apart with FieldAt and U32At, which do not use the
 * encoder being tested.
 */
#include "service/proxy/NtlmAuth.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "service/proxy/Base64.h"
#include "service/proxy/NtlmCrypto.h"
#include "service/proxy/NtlmMessages.h"
#include "service/proxy/NtlmV2.h"
#include "service/proxy/Utf16Text.h"
#include "support/PeerProcess.h"

namespace {

using zel::NtlmAuth;
using zel::NtlmChallenge;
using zel::NtlmChallengeBytes;
using zel::NtlmKey;

// Builds the string from a range, not from a C string, so zero bytes inside a message are kept.
std::string Bytes(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Comparisons go through hex so that a failing test prints readable bytes.
std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xe2 would be negative and index before the table;
        // the cast makes it 226, giving digits 14 and 2, "e2".
        const auto byte = static_cast<uint8_t>(c);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    return out;
}

std::string Hex(const NtlmKey& key) { return Hex(std::string(key.begin(), key.end())); }

// ASCII text as UTF-16LE, written out independently of the code under test.
std::string Wide(const std::string& ascii) {
    // "Us" becomes 55 00 73 00. This holds for ASCII alone: a byte above 0x7f would need real
    // decoding.
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Little-endian: the bytes 33 82 give 0x8233. at() throws beyond the end, so a message that is too
// short fails the test instead of being read past.
uint16_t U16At(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes.at(at)) | static_cast<uint8_t>(bytes.at(at + 1)) << 8);
}

// Low half first: 33 82 8a e2 gives 0xe28a8233. The upper half is widened to 32 bits before the
// shift, since a plain uint16_t would be promoted to int and could shift into its sign bit.
uint32_t U32At(const std::string& bytes, size_t at) {
    return uint32_t{U16At(bytes, at)} | uint32_t{U16At(bytes, at + 2)} << 16;
}

// The payload a field header (length, maximum length, offset) points at.
std::string FieldAt(const std::string& message, size_t headerAt) {
    // The length is at +0 and the offset at +4; the maximum length at +2 is not looked at. A
    // header of 54 00 54 00 84 00 00 00 yields 0x54 bytes from 0x84. substr throws when the offset
    // lies past the end but merely shortens the result when the length does, so callers compare
    // the content or size too.
    return message.substr(U32At(message, headerAt + 4), U16At(message, headerAt));
}

// AUTHENTICATE field headers.
constexpr size_t kLmField = 12;
// Each header takes eight bytes, so the six of them run from 12 to 59 and the flags fill 60 to 63.
// That is why the tests require at least 64 bytes before they read any field.
constexpr size_t kNtField = 20;
constexpr size_t kDomainField = 28;
constexpr size_t kUserField = 36;
constexpr size_t kWorkstationField = 44;
constexpr size_t kSessionKeyField = 52;
constexpr size_t kAuthenticateFlags = 60;

// The NTLMv2 test vectors published with MS-NLMP, section 4.2.4 (common
// values from 4.2.1): user "User", domain "Domain", password "Password",
// workstation "COMPUTER", server challenge 01 23 45 67 89 ab cd ef, client
// challenge aa * 8, time 0.
const NtlmChallengeBytes kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// These eight bytes also end the LMv2 response in clear, which is why kLmV2Response finishes in aa
// * 8.
const NtlmChallengeBytes kClientChallenge = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
constexpr uint64_t kTime = 0;

// 4.2.4.1.1 NTOWFv2() and LMOWFv2().
const char kNtowfV2[] = "0c868a403bfd7a93a3001ef22ef02e3f";
// 4.2.4.1.2 Session Base Key.
const char kSessionBaseKey[] = "8de40ccadbc14a82f15cb0ad0de95ca3";
// 4.2.4.2.1 LMv2 Response.
const char kLmV2Response[] = "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa";
// 4.2.4.2.2 NTLMv2 Response: NTProofStr.
const char kNtProofStr[] = "68cd0ab851e51c96aabc927bebef6a1c";

// 4.2.4.3 Messages: the CHALLENGE_MESSAGE (104 bytes).
const std::string kChallengeMessage = Bytes({
    0x4e, 0x54, 0x4c, 0x4d, 0x53, 0x53, 0x50, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x0c, 0x00,
    0x38, 0x00, 0x00, 0x00, 0x33, 0x82, 0x8a, 0xe2, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x24, 0x00, 0x44, 0x00, 0x00, 0x00,
    0x06, 0x00, 0x70, 0x17, 0x00, 0x00, 0x00, 0x0f, 0x53, 0x00, 0x65, 0x00, 0x72, 0x00, 0x76, 0x00,
    0x65, 0x00, 0x72, 0x00, 0x02, 0x00, 0x0c, 0x00, 0x44, 0x00, 0x6f, 0x00, 0x6d, 0x00, 0x61, 0x00,
    0x69, 0x00, 0x6e, 0x00, 0x01, 0x00, 0x0c, 0x00, 0x53, 0x00, 0x65, 0x00, 0x72, 0x00, 0x76, 0x00,
    0x65, 0x00, 0x72, 0x00, 0x00, 0x00, 0x00, 0x00,
});
// Its target information: MsvAvNbDomainName "Domain", MsvAvNbComputerName
// "Server", MsvAvEOL (bytes 0x44 to 0x67).
const std::string kTargetInfo = kChallengeMessage.substr(0x44);

// 4.2.4.3 Messages: the AUTHENTICATE_MESSAGE (232 bytes).
const std::string kAuthenticateMessage = Bytes({
    0x4e, 0x54, 0x4c, 0x4d, 0x53, 0x53, 0x50, 0x00, 0x03, 0x00, 0x00, 0x00, 0x18, 0x00, 0x18, 0x00,
    0x6c, 0x00, 0x00, 0x00, 0x54, 0x00, 0x54, 0x00, 0x84, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x0c, 0x00,
    0x48, 0x00, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00, 0x54, 0x00, 0x00, 0x00, 0x10, 0x00, 0x10, 0x00,
    0x5c, 0x00, 0x00, 0x00, 0x10, 0x00, 0x10, 0x00, 0xd8, 0x00, 0x00, 0x00, 0x35, 0x82, 0x88, 0xe2,
    0x05, 0x01, 0x28, 0x0a, 0x00, 0x00, 0x00, 0x0f, 0x44, 0x00, 0x6f, 0x00, 0x6d, 0x00, 0x61, 0x00,
    0x69, 0x00, 0x6e, 0x00, 0x55, 0x00, 0x73, 0x00, 0x65, 0x00, 0x72, 0x00, 0x43, 0x00, 0x4f, 0x00,
    0x4d, 0x00, 0x50, 0x00, 0x55, 0x00, 0x54, 0x00, 0x45, 0x00, 0x52, 0x00, 0x86, 0xc3, 0x50, 0x97,
    0xac, 0x9c, 0xec, 0x10, 0x25, 0x54, 0x76, 0x4a, 0x57, 0xcc, 0xcc, 0x19, 0xaa, 0xaa, 0xaa, 0xaa,
    0xaa, 0xaa, 0xaa, 0xaa, 0x68, 0xcd, 0x0a, 0xb8, 0x51, 0xe5, 0x1c, 0x96, 0xaa, 0xbc, 0x92, 0x7b,
    0xeb, 0xef, 0x6a, 0x1c, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x0c, 0x00, 0x44, 0x00, 0x6f, 0x00, 0x6d, 0x00, 0x61, 0x00, 0x69, 0x00, 0x6e, 0x00,
    0x01, 0x00, 0x0c, 0x00, 0x53, 0x00, 0x65, 0x00, 0x72, 0x00, 0x76, 0x00, 0x65, 0x00, 0x72, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc5, 0xda, 0xd2, 0x54, 0x4f, 0xc9, 0x79, 0x90,
    0x94, 0xce, 0x1c, 0xe9, 0x0b, 0xc9, 0xd0, 0x3e,
});
// Inside it: the NTLMv2 response (NTProofStr, then the client blob "temp"
// of 4.2.4.1.3) and, at 0xd8, the encrypted session key of 4.2.4.2.3.
const std::string kNtResponse = kAuthenticateMessage.substr(0x84, 0x54);
// Starts 16 bytes into the NT response (0x84 + 0x10), behind the NTProofStr. Its 0x44 bytes are 28
// of blob header, 36 of target information and 4 trailing zeros.
const std::string kClientBlob = kAuthenticateMessage.substr(0x94, 0x44);
// 0xd8 is where the NT response ends (0x84 + 0x54), and 16 bytes from there reach the end of the
// 232-byte message.
const std::string kEncryptedSessionKey = kAuthenticateMessage.substr(0xd8, 16);

// Throws when the crypto cannot be had, so that the calling test fails with OpenSSL's reason
// rather than on a null pointer.
const zel::NtlmCrypto& Crypto() {
    std::string error;
    const zel::NtlmCrypto* crypto = zel::NtlmCrypto::Get(error);
    if (!crypto) throw std::runtime_error(error);
    return *crypto;
}

NtlmKey VectorKey() {
    // The user is handed over already upper-cased while the domain keeps its case, as NTOWFv2
    // hashes them; "User" here would give another key.
    const std::optional<NtlmKey> key = zel::NtowfV2(Crypto(), Wide("Password"), Wide("USER"), Wide("Domain"));
    if (!key) throw std::runtime_error("NTOWFv2 failed");
    return *key;
}

// The published inputs: time 0, client challenge aa * 8.
zel::NtlmClientInputs VectorInputs(uint64_t fileTime = kTime) {
    zel::NtlmClientInputs inputs;
    // The time is captured by value because the lambda is called after this function has returned.
    inputs.fileTimeNow = [fileTime] { return fileTime; };
    inputs.clientChallenge = [](NtlmChallengeBytes& out) {
        out = kClientChallenge;
        return true;
    };
    return inputs;
}

zel::ProxyAuthTarget Target(const std::string& userName, const std::string& password) {
    // The user name goes in unsplit, as "Domain\User", "User@Domain" or a bare name; taking it
    // apart is left to the scheme under test.
    zel::ProxyAuthTarget target;
    target.proxyHost = "proxy.example";
    target.connectTarget = "tunnel.example:443";
    target.userName = userName;
    target.password = password;
    return target;
}

// The size is passed explicitly because the messages contain zero bytes, the first of them ending
// the signature at byte 7.
std::string Token(const std::string& message) { return zel::Base64Encode(message.data(), message.size()); }

// The AUTHENTICATE an NtlmAuth sends for a challenge message, decoded; ""
// with a test failure when a leg fails.
std::string AuthenticateFor(NtlmAuth& auth, const std::string& challengeMessage) {
    std::string authorization;
    std::string error;
    // An empty challenge starts the handshake and yields the NEGOTIATE. The second call must go to
    // the same object, which refuses a challenge it has not negotiated for.
    if (!auth.Answer("", authorization, error)) {
        ADD_FAILURE() << "negotiate: " << error;
        return "";
    }
    if (!auth.Answer(Token(challengeMessage), authorization, error)) {
        ADD_FAILURE() << "authenticate: " << error;
        return "";
    }
    // rfind with position 0 tests for a prefix: it can match at the start and nowhere else.
    if (authorization.rfind("NTLM ", 0) != 0) {
        ADD_FAILURE() << "no NTLM prefix: " << authorization;
        return "";
    }
    // 5 is the length of "NTLM ", so just the Base64 token is left.
    const std::optional<std::string> message = zel::Base64Decode(authorization.substr(5));
    if (!message) ADD_FAILURE() << "not Base64: " << authorization;
    return message.value_or("");
}

TEST(NtlmVectors, NtowfV2) { EXPECT_EQ(Hex(VectorKey()), kNtowfV2); }

TEST(NtlmVectors, ClientBlobNtProofStrAndSessionBaseKey) {
    const std::string blob = zel::NtlmV2ClientBlob(kTime, kClientChallenge, kTargetInfo);
    EXPECT_EQ(Hex(blob), Hex(kClientBlob));
    // The response is the 16-byte NTProofStr followed by the blob it was computed over. Checking
    // the first 16 bytes separately below tells a wrong hash from a wrong blob.
    const std::optional<std::string> response = zel::NtlmV2Response(Crypto(), VectorKey(), kServerChallenge, blob);
    ASSERT_TRUE(response);
    EXPECT_EQ(Hex(response->substr(0, 16)), kNtProofStr);
    EXPECT_EQ(Hex(*response), Hex(kNtResponse));
    // The session base key is HMAC-MD5 of the NTProofStr under NTOWFv2.
    const std::optional<NtlmKey> sessionBaseKey = Crypto().HmacMd5(VectorKey(), response->substr(0, 16));
    ASSERT_TRUE(sessionBaseKey);
    EXPECT_EQ(Hex(*sessionBaseKey), kSessionBaseKey);
}

TEST(NtlmVectors, LmV2Response) {
    const std::optional<std::string> response =
        zel::LmV2Response(Crypto(), VectorKey(), kServerChallenge, kClientChallenge);
    // The LMv2 response is a 16-byte MAC and then the client challenge, 24 bytes in all.
    ASSERT_TRUE(response);
    EXPECT_EQ(Hex(*response), kLmV2Response);
}

TEST(NtlmVectors, ChallengeMessageDecodes) {
    NtlmChallenge challenge;
    std::string error;
    ASSERT_TRUE(zel::DecodeNtlmChallenge(kChallengeMessage, challenge, error)) << error;
    // Bytes 20 to 23 of the message, 33 82 8a e2, read little-endian.
    EXPECT_EQ(challenge.flags, 0xe28a8233u);
    EXPECT_EQ(challenge.serverChallenge, kServerChallenge);
    EXPECT_EQ(Hex(challenge.targetInfo), Hex(kTargetInfo));
    // The published target information holds two names and no timestamp, so handshakes over this
    // message take their time from the clock and send a real LMv2 response.
    EXPECT_FALSE(challenge.timestamp);
}

// The whole AUTHENTICATE_MESSAGE from its computed parts. Key exchange is
// no part of proxy authentication, so the encrypted session key is the one
// field taken from the vector rather than computed.
TEST(NtlmVectors, AuthenticateMessageByteForByte) {
    const std::string blob = zel::NtlmV2ClientBlob(kTime, kClientChallenge, kTargetInfo);
    zel::NtlmAuthenticate message;
    // The vector's own flags (bytes 35 82 88 e2 at offset 60), not the ones this client would
    // negotiate.
    message.flags = 0xe2888235;
    // The eight version bytes follow the flags at 64, which moves the start of the payload to 72,
    // the 0x48 in the vector's domain header.
    message.version = Bytes({0x05, 0x01, 0x28, 0x0a, 0x00, 0x00, 0x00, 0x0f});
    message.lmResponse = zel::LmV2Response(Crypto(), VectorKey(), kServerChallenge, kClientChallenge).value();
    message.ntResponse = zel::NtlmV2Response(Crypto(), VectorKey(), kServerChallenge, blob).value();
    message.domain = Wide("Domain");
    message.user = Wide("User");
    message.workstation = Wide("COMPUTER");
    message.encryptedSessionKey = kEncryptedSessionKey;
    const std::optional<std::string> encoded = zel::EncodeNtlmAuthenticate(message);
    ASSERT_TRUE(encoded);
    // Comparing whole messages also pins the payload order: domain, user, workstation, LM
    // response, NT response, session key. Another order would still decode through the headers but
    // would fail here.
    EXPECT_EQ(Hex(*encoded), Hex(kAuthenticateMessage));
}

// Through the scheme with the published inputs: every way of writing the
// user and domain gives the published responses, and the names go out as
// written (the user is upper-cased only inside NTOWFv2).
TEST(NtlmAuthFlow, PublishedChallengeGivesPublishedResponses) {
    struct Case {
        const char* userName;
        const char* sentUser;
    };
    // The third case has a lower-case user and must still give the published responses, because
    // the key is made from the upper-cased name while the user field carries "user" as typed.
    for (const Case& c : {Case{"Domain\\User", "User"}, Case{"User@Domain", "User"}, Case{"Domain\\user", "user"}}) {
        SCOPED_TRACE(c.userName);
        // A new object for each case: once it has sent its AUTHENTICATE, an NtlmAuth refuses every
        // further challenge.
        NtlmAuth auth(Target(c.userName, "Password"), VectorInputs());
        const std::string message = AuthenticateFor(auth, kChallengeMessage);
        ASSERT_GE(message.size(), 64u);
        EXPECT_EQ(message.substr(0, 12), Bytes({'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0}));
        EXPECT_EQ(Hex(FieldAt(message, kNtField)), Hex(kNtResponse));
        EXPECT_EQ(Hex(FieldAt(message, kLmField)), kLmV2Response);
        EXPECT_EQ(FieldAt(message, kDomainField), Wide("Domain"));
        EXPECT_EQ(FieldAt(message, kUserField), Wide(c.sentUser));
        EXPECT_EQ(FieldAt(message, kWorkstationField), "");
        EXPECT_EQ(FieldAt(message, kSessionKeyField), "");
        // The proxy's flags where this client asked for them (Unicode, NTLM,
        // always sign, extended session security, target info, 128, 56); no
        // key exchange, signing, sealing, OEM or version.
        EXPECT_EQ(U32At(message, kAuthenticateFlags), 0xa0888201u);
    }
}

TEST(NtlmAuthFlow, UserWithoutDomainHashesAnEmptyDomain) {
    NtlmAuth auth(Target("User", "Password"), VectorInputs());
    const std::string message = AuthenticateFor(auth, kChallengeMessage);
    ASSERT_GE(message.size(), 64u);
    EXPECT_EQ(FieldAt(message, kDomainField), "");
    // The expected key is hashed with an empty domain, not with the "Domain" that the proxy's
    // target information offers.
    const NtlmKey key = zel::NtowfV2(Crypto(), Wide("Password"), Wide("USER"), "").value();
    const std::string blob = zel::NtlmV2ClientBlob(kTime, kClientChallenge, kTargetInfo);
    EXPECT_EQ(Hex(FieldAt(message, kNtField)),
              Hex(zel::NtlmV2Response(Crypto(), key, kServerChallenge, blob).value()));
    // Guards the comparison above: if the domain had no part in the hash, both would match and the
    // test would prove nothing.
    EXPECT_NE(Hex(FieldAt(message, kNtField)), Hex(kNtResponse));
}

TEST(NtlmAuthFlow, NegotiateAsksForUnicodeNtlmAndExtendedSessionSecurity) {
    NtlmAuth auth(Target("Domain\\User", "Password"), VectorInputs());
    EXPECT_STREQ(auth.Name(), "NTLM");
    EXPECT_TRUE(auth.ConnectionBound());
    std::string authorization;
    std::string error;
    ASSERT_TRUE(auth.Answer("", authorization, error)) << error;
    ASSERT_EQ(authorization.rfind("NTLM ", 0), 0u) << authorization;
    const std::string message = zel::Base64Decode(authorization.substr(5)).value_or("");
    // 8 bytes of signature, 4 of type, 4 of flags and two empty 8-byte field headers, with no
    // version after them.
    ASSERT_EQ(message.size(), 32u);
    EXPECT_EQ(message.substr(0, 12), Bytes({'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0}));
    const uint32_t flags = U32At(message, 12);
    // Tests for the bits that must be present and leaves the others open, so asking for more does
    // not break it.
    for (uint32_t flag : {zel::kNtlmFlagUnicode, zel::kNtlmFlagNtlm, zel::kNtlmFlagExtendedSessionSecurity,
                          zel::kNtlmFlagRequestTarget}) {
        EXPECT_TRUE(flags & flag) << std::hex << flag;
    }
    EXPECT_EQ(message.substr(16), std::string(16, '\0')) << "no domain or workstation";
}

// A challenge with target information built here: MsvAvNbComputerName,
// optionally MsvAvTimestamp, MsvAvEOL.
std::string ChallengeWith(const std::string& targetInfo) {
    // The first 40 bytes keep the published flags and server challenge, so VectorKey and
    // kServerChallenge still apply. The new header gives the length twice and offset 48, directly
    // behind itself (40 + 8). The kept target name header still says 12 bytes at 0x38, which may
    // now run past the end; the tests that expect an answer rely on the decoder not minding. The
    // length has 16 bits, so targetInfo must stay below 0x10000 bytes.
    const auto low = static_cast<uint8_t>(targetInfo.size());
    const auto high = static_cast<uint8_t>(targetInfo.size() >> 8);
    return kChallengeMessage.substr(0, 40) + Bytes({low, high, low, high, 48, 0, 0, 0}) + targetInfo;
}

// An AV pair is a 16-bit id, a 16-bit length and the value, here id 7 with 8 bytes. Read
// little-endian the value is 0x0177665544332211.
const std::string kTimestampPair = Bytes({0x07, 0x00, 0x08, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01});
const std::string kComputerPair = Bytes({0x01, 0x00, 0x02, 0x00, 'S', 0x00});
const std::string kEol = Bytes({0, 0, 0, 0});

// The blob's time field: bytes 8 to 15 of the client blob, 24 to 31 of the
// NT response.
uint64_t ResponseTime(const std::string& ntResponse) {
    // Both halves are little-endian, low half first; the upper one is widened to 64 bits before it
    // is shifted by 32.
    return uint64_t{U32At(ntResponse, 24)} | uint64_t{U32At(ntResponse, 28)} << 32;
}

TEST(NtlmAuthFlow, ProxyTimestampIsUsedAndLmResponseIsZero) {
    const std::string targetInfo = kComputerPair + kTimestampPair + kEol;
    // The clock is set to a value unlike the proxy's timestamp, so the check below shows which of
    // the two was used.
    NtlmAuth auth(Target("Domain\\User", "Password"), VectorInputs(0x0102030405060708));
    const std::string message = AuthenticateFor(auth, ChallengeWith(targetInfo));
    ASSERT_GE(message.size(), 64u);
    // With a timestamp from the proxy the LM field keeps its 24 bytes but they are all zero; the
    // NT response alone proves the password.
    EXPECT_EQ(FieldAt(message, kLmField), std::string(24, '\0'));
    const std::string nt = FieldAt(message, kNtField);
    // NTProofStr, blob header, target information and trailing zeros: 16 + 28 + 22 + 4 = 70 bytes.
    // The target information therefore starts at 44.
    ASSERT_EQ(nt.size(), 16 + 28 + targetInfo.size() + 4);
    EXPECT_EQ(ResponseTime(nt), 0x0177665544332211u);
    EXPECT_EQ(nt.substr(44, targetInfo.size()), targetInfo) << "the target information goes back as sent";
}

TEST(NtlmAuthFlow, WithoutProxyTimestampTheClockIsUsedAndLmV2Sent) {
    const std::string targetInfo = kComputerPair + kEol;
    NtlmAuth auth(Target("Domain\\User", "Password"), VectorInputs(0x01d0000000000001));
    const std::string message = AuthenticateFor(auth, ChallengeWith(targetInfo));
    ASSERT_GE(message.size(), 64u);
    EXPECT_EQ(ResponseTime(FieldAt(message, kNtField)), 0x01d0000000000001u);
    // The LMv2 response covers the two challenges and not the time, so the other clock value does
    // not change what is expected.
    EXPECT_EQ(Hex(FieldAt(message, kLmField)), Hex(zel::LmV2Response(Crypto(), VectorKey(), kServerChallenge,
                                                                      kClientChallenge)
                                                       .value()));
}

// A proxy whose challenge carries no target information (squid's
// ntlm_fake_auth): still NTLMv2, over a target information of MsvAvEOL
// alone; the bytes where target information would be are not read.
TEST(NtlmAuthFlow, ChallengeWithoutTargetInfoIsAnsweredWithNtlmV2) {
    // The text begins right behind the 32 bytes that are kept, over the place where the target
    // information header would start.
    std::string message = kChallengeMessage.substr(0, 32) + "WORKGROUP";
    // Byte 22 holds flag bits 16 to 23: 0x8a becomes 0x0a, which clears 0x00800000 and nothing
    // else.
    message[22] = static_cast<char>(message[22] & ~0x80);  // no NTLMSSP_NEGOTIATE_TARGET_INFO
    NtlmAuth auth(Target("Domain\\User", "Password"), VectorInputs());
    const std::string answer = AuthenticateFor(auth, message);
    ASSERT_GE(answer.size(), 64u);
    const std::string nt = FieldAt(answer, kNtField);
    // The first 4 is the lone MsvAvEOL and the second the blob's trailing zeros, which together
    // are the eight zero bytes checked below.
    ASSERT_EQ(nt.size(), 16u + 28 + 4 + 4);
    EXPECT_EQ(nt.substr(16, 2), Bytes({0x01, 0x01})) << "an NTLMv2 blob";
    EXPECT_EQ(nt.substr(44), std::string(8, '\0'));
}

TEST(NtlmAuthFlow, EveryFailureNamesNtlmAndCarriesNoSecret) {
    // A distinctive text, so that finding it in an error message can only mean that the password
    // leaked into it.
    const std::string password = "Sekrit-P4ss";
    struct Case {
        const char* what;
        std::string userName;
        std::string password;
        std::string firstChallenge;
        // The second leg's challenge; none when the first leg fails.
        std::optional<std::string> secondChallenge;
        const char* errorPart;
    };
    // Each input is bad in one respect, so that it gets as far as the check it is meant for. The
    // HTTP text, for example, is padded beyond 32 bytes to pass the length check and fail on the
    // signature. In the last case the target information is 4 + 0xffc8 + 4 = 0xffd0 bytes, and the
    // 48 that the response adds make 0x10000.
    const Case cases[] = {
        {"no password", "Domain\\User", "", "", std::nullopt, "needs a user name and a password"},
        {"no user name", "", password, "", std::nullopt, "needs a user name and a password"},
        {"domain but no user", "Domain\\", password, "", std::nullopt, "no user"},
        {"user name not UTF-8", "Us\xc3", password, "", std::nullopt, "user name is not valid UTF-8"},
        {"password not UTF-8", "User", password + "\xff", "", std::nullopt, "password is not valid UTF-8"},
        {"challenge before negotiation", "User", password, Token(kChallengeMessage), std::nullopt, "before"},
        {"handshake broken off", "User", password, "", std::string(""), "broke off"},
        {"challenge not Base64", "User", password, "", std::string("TlRMTVNT*A=="), "not Base64"},
        {"challenge not NTLM", "User", password, "", Token("HTTP/1.1 200 OK\r\n\r\n" + std::string(20, 'x')),
         "NTLMSSP signature"},
        // The NT response would carry all of it: one byte past its 16-bit length.
        {"target info too long to answer", "User", password, "",
         Token(ChallengeWith(Bytes({0x01, 0x00, 0xc8, 0xff}) + std::string(0xffc8, 'S') + kEol)), "does not fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NtlmAuth auth(Target(c.userName, c.password), VectorInputs());
        std::string authorization;
        std::string error;
        bool answered = auth.Answer(c.firstChallenge, authorization, error);
        // An optional holding "" is a real second leg with an empty challenge; nullopt means there
        // is none. The first leg must succeed here, or its error would be taken for that of the
        // second.
        if (c.secondChallenge) {
            ASSERT_TRUE(answered) << error;
            answered = auth.Answer(*c.secondChallenge, authorization, error);
        }
        EXPECT_FALSE(answered);
        EXPECT_EQ(error.rfind("NTLM", 0), 0u) << error;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_EQ(error.find(password), std::string::npos) << error;
    }
}

TEST(NtlmAuthFlow, AvailableOnlyWithUserNameAndPassword) {
    EXPECT_TRUE(NtlmAuth::Available(Target("Domain\\User", "Password")));
    EXPECT_FALSE(NtlmAuth::Available(Target("Domain\\User", "")));
    EXPECT_FALSE(NtlmAuth::Available(Target("", "Password")));
}

TEST(NtlmAuthFlow, AnotherChallengeAfterTheAnswerIsRefusedCredentials) {
    NtlmAuth auth(Target("Domain\\User", "Password"), VectorInputs());
    ASSERT_FALSE(AuthenticateFor(auth, kChallengeMessage).empty());
    // Tries both a bare restart and a full challenge. They go to the same object one after the
    // other, so the refusal must also last.
    for (const std::string& again : {std::string(""), Token(kChallengeMessage)}) {
        // The marker value shows that a refused call leaves the output alone, so no stale or
        // partial header can be picked up from it.
        std::string authorization = "unchanged";
        std::string error;
        EXPECT_FALSE(auth.Answer(again, authorization, error));
        EXPECT_EQ(error, "NTLM: the proxy refused the credentials");
        EXPECT_EQ(authorization, "unchanged");
    }
}

TEST(NtlmAuthFlow, ClientChallengesAreFreshAndTimeIsNow) {
    zel::NtlmClientInputs inputs = zel::NtlmClientInputs::System();
    NtlmChallengeBytes first{};
    NtlmChallengeBytes second{};
    ASSERT_TRUE(inputs.clientChallenge(first));
    ASSERT_TRUE(inputs.clientChallenge(second));
    // Two random 8-byte values coincide about once in 2^64 runs, so equality means that the source
    // repeats itself.
    EXPECT_NE(first, second);
    // FILETIME of 2020-01-01 and of 2200-01-01.
    EXPECT_GT(inputs.fileTimeNow(), 132223104000000000u);
    // FILETIME counts 100 ns steps from 1601. A count from 1970 would fall below the lower bound,
    // and a wrong unit would miss the range on one side or the other.
    EXPECT_LT(inputs.fileTimeNow(), 189025920000000000u);
}

// Hostile CHALLENGE messages: each is refused with an error naming NTLM,
// and nothing is read outside the message (the suite runs under ASan).
TEST(NtlmChallengeDecode, HostileChallengesAreRefused) {
    std::string wrongType = kChallengeMessage;
    // Byte 8 is the low byte of the message type, so the CHALLENGE (2) now claims to be an
    // AUTHENTICATE (3).
    wrongType[8] = 3;
    std::string lmOnly = kChallengeMessage;
    // Byte 21 holds flag bits 8 to 15: 0x82 becomes 0x80, which takes away the NTLM bit 0x0200.
    lmOnly[21] = static_cast<char>(lmOnly[21] & ~0x02);
    std::string oemOnly = kChallengeMessage;
    // 0x33 becomes 0x32: the Unicode bit is cleared while the OEM bit stays set, so a character
    // set is still on offer, but not one the client takes.
    oemOnly[20] = static_cast<char>((oemOnly[20] & ~0x01) | 0x02);
    std::string offsetPastEnd = kChallengeMessage;
    offsetPastEnd.replace(44, 4, Bytes({0xff, 0xff, 0xff, 0xff}));
    std::string offsetWraps = kChallengeMessage;
    // 0xfffffff0 plus the length 0x24 is 0x14 in 32-bit arithmetic, which looks like a place
    // inside the 104 bytes. A bounds check that adds in 32 bits would let this through.
    offsetWraps.replace(44, 4, Bytes({0xf0, 0xff, 0xff, 0xff}));
    std::string hugeLength = kChallengeMessage;
    // Overwrites the length and the maximum length, leaving the offset at a valid 0x44.
    hugeLength.replace(40, 4, Bytes({0xff, 0xff, 0xff, 0xff}));
    struct Case {
        const char* what;
        std::string message;
        const char* errorPart;
    };
    // The cuts sit on the decoder's limits: 31 is one byte short of the fixed part, and 47 one
    // short of the end of the target information header at 40 to 47. The overlong AV pair claims
    // 16 bytes where 6 are left, and the half header leaves 2 bytes where an id and a length need
    // 4.
    const Case cases[] = {
        {"empty", "", "shorter than"},
        {"31 bytes", kChallengeMessage.substr(0, 31), "shorter than"},
        {"wrong signature", "NTLMSSQ" + kChallengeMessage.substr(7), "signature"},
        {"type 3", wrongType, "message type 3"},
        {"LM only", lmOnly, "only LM"},
        {"no Unicode", oemOnly, "Unicode"},
        {"cut before target info fields", kChallengeMessage.substr(0, 47), "cut short"},
        {"target info offset past the end", offsetPastEnd, "outside"},
        {"target info offset wraps", offsetWraps, "outside"},
        {"target info length 65535", hugeLength, "outside"},
        {"AV pair longer than the list", ChallengeWith(Bytes({0x01, 0x00, 0x10, 0x00, 'S', 0x00}) + kEol),
         "runs past"},
        {"no MsvAvEOL", ChallengeWith(kComputerPair), "no end marker"},
        {"half an AV header", ChallengeWith(kComputerPair + Bytes({0x00, 0x00})), "no end marker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NtlmChallenge challenge;
        std::string error;
        EXPECT_FALSE(zel::DecodeNtlmChallenge(c.message, challenge, error));
        EXPECT_EQ(error.rfind("NTLM: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

TEST(NtlmChallengeDecode, EveryTruncationOfThePublishedChallengeIsRefused) {
    // The target information ends at the last byte of the message (0x44 + 0x24 = 104), so a single
    // missing byte is enough to put it outside.
    for (size_t length = 0; length < kChallengeMessage.size(); ++length) {
        // A copy of exactly that length, so ASan sees any read past it.
        const std::string cut = kChallengeMessage.substr(0, length);
        NtlmChallenge challenge;
        std::string error;
        EXPECT_FALSE(zel::DecodeNtlmChallenge(cut, challenge, error)) << length;
        EXPECT_FALSE(error.empty()) << length;
    }
}

TEST(NtlmAuthenticateEncode, FieldTooLongForItsLengthIsRefused) {
    zel::NtlmAuthenticate message;
    // 65536 does not fit the 16-bit length and would be written as 0 if it were cut down. The
    // resize below then tries 65535, the largest length that must still be accepted.
    message.user = std::string(0x10000, 'u');
    EXPECT_FALSE(zel::EncodeNtlmAuthenticate(message));
    message.user.resize(0xFFFF);
    EXPECT_TRUE(zel::EncodeNtlmAuthenticate(message));
}

// Without OpenSSL's legacy module MD4 cannot be had: the scheme refuses
// before anything is sent, saying why (the chooser logs it and falls to
// the next scheme). The module folder is read when the context is made,
// once a process, so a child run of this test with an empty module folder
// shows it.
constexpr char kNoModulesChild[] = "ZEL_NTLM_NO_MODULES_CHILD";
// Must equal the suite and test name below: it is both the child's filter and the text looked for
// in its report.
constexpr char kNoModulesTest[] = "NtlmCrypto.WithoutTheLegacyModuleTheSchemeRefusesClearly";

TEST(NtlmCrypto, WithoutTheLegacyModuleTheSchemeRefusesClearly) {
    // The child's branch. It has to return before the code below, or each child would start
    // another one.
    if (getenv(kNoModulesChild)) {
        NtlmAuth auth(Target("User", "Password"), VectorInputs());
        std::string authorization;
        std::string error;
        EXPECT_FALSE(auth.Answer("", authorization, error));
        EXPECT_EQ(error, "NTLM: OpenSSL's legacy provider (MD4) could not be loaded");
        EXPECT_EQ(authorization, "");
        return;
    }
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char folder[] = "/tmp/zel-ntlm-modules-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string output = std::string(folder) + "/out";
    {
        // The inner scope ends the child object before the folder it writes its output to is
        // removed.
        zeltest::PeerProcess::Options options;
        // The link leads to the running test binary, so the child is the same program however it
        // was started.
        options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                        std::string("--gtest_filter=") + kNoModulesTest};
        options.stdoutPath = output;
        options.stderrPath = output;
        // The first variable selects the child's branch; the second makes OpenSSL look for modules
        // in the new folder, which holds nothing but the child's output.
        options.extraEnv = {std::string(kNoModulesChild) + "=1", std::string("OPENSSL_MODULES=") + folder};
        zeltest::PeerProcess child(options);
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(child.WaitExit(30000)) << zeltest::ReadTextFile(output);
        const std::string report = zeltest::ReadTextFile(output);
        EXPECT_EQ(child.ExitCode(), 0) << report;
        // The exit code is not enough: a filter that matches no test also exits with 0. The OK
        // line proves that the test ran.
        EXPECT_NE(report.find(std::string("[       OK ] ") + kNoModulesTest), std::string::npos) << report;
    }
    std::filesystem::remove_all(folder);
}

TEST(Utf16Text, EncodesAndUpperCases) {
    struct Case {
        const char* utf8;
        std::string utf16;
        std::string upper;
    };
    // The upper-cased text keeps its length: ß is not turned into "SS". U+1D11E needs a surrogate
    // pair: 0x1D11E - 0x10000 = 0xD11E, whose upper ten bits (0x34) give D834 and lower ten
    // (0x11E) DD1E, each stored low byte first.
    const Case cases[] = {
        {"User", Wide("User"), Wide("USER")},
        {"", "", ""},
        {"\xc3\xa4", Bytes({0xe4, 0x00}), Bytes({0xc4, 0x00})},                  // ä -> Ä
        {"\xc3\x9f", Bytes({0xdf, 0x00}), Bytes({0xdf, 0x00})},                  // ß stays
        {"\xe2\x82\xac", Bytes({0xac, 0x20}), Bytes({0xac, 0x20})},              // €
        {"\xf0\x9d\x84\x9e", Bytes({0x34, 0xd8, 0x1e, 0xdd}), Bytes({0x34, 0xd8, 0x1e, 0xdd})},  // U+1D11E
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        // An empty optional never equals a string, so the case of the empty text also requires
        // that the conversion succeeded.
        EXPECT_EQ(zel::Utf16Le(c.utf8), c.utf16);
        EXPECT_EQ(zel::Utf16LeUpper(c.utf8), c.upper);
    }
}

TEST(Utf16Text, InvalidUtf8IsRefused) {
    // In order: a lead byte with nothing after it, an overlong two-byte and three-byte "/", the
    // surrogate U+D800, U+110000 beyond the last code point, a byte that UTF-8 never uses, and a
    // continuation byte without a lead.
    for (const char* bad : {"\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "a\x80"}) {
        // The trace is in hex because these bytes are not printable text.
        SCOPED_TRACE(Hex(bad));
        EXPECT_FALSE(zel::Utf16Le(bad));
        EXPECT_FALSE(zel::Utf16LeUpper(bad));
    }
}

}  // namespace
