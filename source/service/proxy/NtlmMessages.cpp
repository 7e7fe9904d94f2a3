/*
 * Turns NTLM's three messages into bytes and back without doing any cryptography. The encoders
 * append little-endian integers to a string, while the decoder checks the fixed part of a
 * challenge first and then follows the one offset it needs, into the target information. That list
 * is walked to its end marker before it is copied out, so a caller given true can send it back as
 * it stands. The U16At family does no bounds checks; each caller makes sure of the size
 * beforehand.
 */
#include "service/proxy/NtlmMessages.h"

#include <limits>

namespace zel {
namespace {

// The length is given because the signature includes its closing zero byte, which a plain string
// literal conversion would drop.
constexpr std::string_view kSignature("NTLMSSP\0", 8);
constexpr uint32_t kNegotiateType = 1;
constexpr uint32_t kChallengeType = 2;
constexpr uint32_t kAuthenticateType = 3;

constexpr uint32_t kNegotiateFlags = kNtlmFlagUnicode | kNtlmFlagRequestTarget | kNtlmFlagNtlm | kNtlmFlagAlwaysSign |
                                     kNtlmFlagExtendedSessionSecurity | kNtlmFlag128 | kNtlmFlag56;

// CHALLENGE layout: signature, type, TargetNameFields, flags, server
// challenge, reserved; then TargetInfoFields when the flag says so.
constexpr size_t kChallengeTypeAt = 8;
constexpr size_t kChallengeFlagsAt = 20;
constexpr size_t kServerChallengeAt = 24;
// Ends right after the server challenge (24 + 8). The fields beyond it are demanded only when the
// target information flag is set.
constexpr size_t kChallengeMinimum = 32;
constexpr size_t kTargetInfoFieldsAt = 40;
constexpr size_t kChallengeWithTargetInfo = 48;

constexpr uint16_t kAvEol = 0;
constexpr uint16_t kAvTimestamp = 7;
constexpr size_t kAvHeader = 4;
constexpr size_t kTimestampBytes = 8;

// AUTHENTICATE header: signature, type, six field headers, flags.
constexpr size_t kAuthenticateHeader = 64;
constexpr size_t kVersionBytes = 8;
// Its fields in payload order, and the order of their headers.
enum Field : size_t { kDomain, kUser, kWorkstation, kLm, kNt, kSessionKey, kFieldCount };
// Headers and payload run in different orders, so offsets are worked out per Field first and then
// written through this table.
constexpr Field kHeaderOrder[kFieldCount] = {kLm, kNt, kDomain, kUser, kWorkstation, kSessionKey};

// Goes through uint8_t because char may be signed: a byte of 0x80 or more would otherwise spread
// its sign bit over the result. Bytes 34 12 (hex) read as 0x1234.
uint16_t U16At(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

uint32_t U32At(std::string_view bytes, size_t at) {
    return uint32_t{U16At(bytes, at)} | uint32_t{U16At(bytes, at + 2)} << 16;
}

uint64_t U64At(std::string_view bytes, size_t at) {
    return uint64_t{U32At(bytes, at)} | uint64_t{U32At(bytes, at + 4)} << 32;
}

void PutU16(std::string& out, uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void PutU32(std::string& out, uint32_t value) {
    PutU16(out, static_cast<uint16_t>(value & 0xFFFF));
    PutU16(out, static_cast<uint16_t>(value >> 16));
}

// A field header: length, the same as maximum length, offset.
void PutField(std::string& out, size_t length, size_t offset) {
    PutU16(out, static_cast<uint16_t>(length));
    PutU16(out, static_cast<uint16_t>(length));
    PutU32(out, static_cast<uint32_t>(offset));
}

// Walks the AV pairs to MsvAvEOL, every pair inside the list; picks out the
// timestamp.
bool ReadTargetInfo(std::string_view info, NtlmChallenge& challenge, std::string& error) {
    // The subtraction cannot wrap: a pair that would end past the list breaks out first, so at
    // never exceeds info.size().
    for (size_t at = 0; info.size() - at >= kAvHeader;) {
        const uint16_t id = U16At(info, at);
        const size_t length = U16At(info, at + 2);
        if (info.size() - at - kAvHeader < length) break;
        if (id == kAvEol) return true;
        // The first well-formed timestamp counts; one of another length is passed over like any
        // other pair.
        if (id == kAvTimestamp && length == kTimestampBytes && !challenge.timestamp) {
            challenge.timestamp = U64At(info, at + kAvHeader);
        }
        at += kAvHeader + length;
    }
    error = "NTLM: the proxy's target information runs past its end or has no end marker";
    return false;
}

bool ReadTargetInfoField(std::string_view message, NtlmChallenge& challenge, std::string& error) {
    if (message.size() < kChallengeWithTargetInfo) {
        error = "NTLM: the proxy's challenge is cut short before its target information";
        return false;
    }
    const size_t length = U16At(message, kTargetInfoFieldsAt);
    const size_t offset = U32At(message, kTargetInfoFieldsAt + 4);
    // An empty field is accepted before its offset is looked at, and targetInfo stays empty.
    if (length == 0) return true;
    // Compared by subtraction so that a huge offset plus length cannot overflow. In a 100-byte
    // message, offset 90 with length 20 is refused because only 10 bytes remain.
    if (offset > message.size() || message.size() - offset < length) {
        error = "NTLM: the proxy's target information lies outside its challenge";
        return false;
    }
    const std::string_view info = message.substr(offset, length);
    if (!ReadTargetInfo(info, challenge, error)) return false;
    challenge.targetInfo.assign(info);
    return true;
}

}  // namespace

std::string EncodeNtlmNegotiate() {
    std::string out(kSignature);
    PutU32(out, kNegotiateType);
    PutU32(out, kNegotiateFlags);
    PutField(out, 0, 0);  // domain
    PutField(out, 0, 0);  // workstation
    return out;
}

bool DecodeNtlmChallenge(std::string_view message, NtlmChallenge& challenge, std::string& error) {
    // Nothing from an earlier challenge survives. After a failure the struct may be partly filled,
    // so its contents count only when the result is true.
    challenge = NtlmChallenge{};
    if (message.size() < kChallengeMinimum) {
        error = "NTLM: the proxy's challenge is shorter than a CHALLENGE message";
        return false;
    }
    if (message.substr(0, kSignature.size()) != kSignature) {
        error = "NTLM: the proxy's challenge does not start with the NTLMSSP signature";
        return false;
    }
    const uint32_t type = U32At(message, kChallengeTypeAt);
    if (type != kChallengeType) {
        error = "NTLM: the proxy sent message type " + std::to_string(type) + " where a CHALLENGE (type 2) belongs";
        return false;
    }
    challenge.flags = U32At(message, kChallengeFlagsAt);
    if (!(challenge.flags & kNtlmFlagNtlm)) {
        error = "NTLM: the proxy offers only LM authentication; only NTLMv2 is answered";
        return false;
    }
    if (!(challenge.flags & kNtlmFlagUnicode)) {
        error = "NTLM: the proxy does not take Unicode names";
        return false;
    }
    for (size_t i = 0; i < challenge.serverChallenge.size(); ++i) {
        challenge.serverChallenge[i] = static_cast<uint8_t>(message[kServerChallengeAt + i]);
    }
    // Without the flag those bytes may already be the payload.
    if (!(challenge.flags & kNtlmFlagTargetInfo)) return true;
    return ReadTargetInfoField(message, challenge, error);
}

std::optional<std::string> EncodeNtlmAuthenticate(const NtlmAuthenticate& message) {
    // Indexed by Field, so this order must match the enum's.
    const std::string* const payload[kFieldCount] = {&message.domain,     &message.user,
                                                     &message.workstation, &message.lmResponse,
                                                     &message.ntResponse,  &message.encryptedSessionKey};
    for (const std::string* field : payload) {
        // PutField narrows the length to 16 bits: 65535 still fits, but 65536 would be written as
        // 0.
        if (field->size() > std::numeric_limits<uint16_t>::max()) return std::nullopt;
    }
    if (!message.version.empty() && message.version.size() != kVersionBytes) return std::nullopt;
    size_t offsets[kFieldCount];
    // The payload starts at 64, or at 72 with a version. Without one, a 10-byte domain and an
    // 8-byte user give offsets 64, 74 and 82 for domain, user and workstation. An empty field
    // takes the offset at which the next one starts.
    size_t at = kAuthenticateHeader + message.version.size();
    for (size_t field = 0; field < kFieldCount; ++field) {
        offsets[field] = at;
        at += payload[field]->size();
    }
    std::string out(kSignature);
    // After the loop, at has become the size of the whole message.
    out.reserve(at);
    PutU32(out, kAuthenticateType);
    for (Field field : kHeaderOrder) PutField(out, payload[field]->size(), offsets[field]);
    PutU32(out, message.flags);
    out += message.version;
    // Must append in the same order as the offsets were counted, or the headers would point at the
    // wrong fields.
    for (const std::string* field : payload) out += *field;
    return out;
}

}  // namespace zel
