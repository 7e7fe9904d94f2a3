/*
 * Computes the NTLMv2 responses from strings the caller has already encoded. NtowfV2 makes the
 * response key from the password and identity, and that key then signs the server challenge
 * together with a client part. For the NT response the client part is the blob from
 * NtlmV2ClientBlob; for the LM response it is the bare client challenge. A failed primitive comes
 * back as an empty optional.
 */
#include "service/proxy/NtlmV2.h"

#include <openssl/crypto.h>

namespace zel {
namespace {

constexpr char kBlobVersion[] = {0x01, 0x01};
constexpr size_t kBlobReserved = 6;
constexpr size_t kBlobZeros = 4;

std::string_view View(const NtlmChallengeBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view View(const NtlmKey& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

void PutU64(std::string& out, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Both responses: HMAC-MD5 of the server challenge and the client's part,
// followed by the client's part.
std::optional<std::string> ProofThen(const NtlmCrypto& crypto, const NtlmKey& key, std::string_view serverChallenge,
                                     std::string_view clientPart) {
    std::string signedPart(serverChallenge);
    signedPart += clientPart;
    const std::optional<NtlmKey> proof = crypto.HmacMd5(key, signedPart);
    if (!proof) return std::nullopt;
    std::string response(View(*proof));
    // The client part travels in the clear after the proof, since the verifier needs the same
    // bytes to recompute the HMAC.
    response += clientPart;
    return response;
}

}  // namespace

std::optional<NtlmKey> NtowfV2(const NtlmCrypto& crypto, std::string_view password, std::string_view upperUser,
                               std::string_view domain) {
    std::optional<NtlmKey> ntHash = crypto.Md4(password);
    if (!ntHash) return std::nullopt;
    std::string identity(upperUser);
    identity += domain;
    std::optional<NtlmKey> key = crypto.HmacMd5(*ntHash, identity);
    // The hash can stand in for the password, so it is wiped whether or not the HMAC succeeded;
    // OPENSSL_cleanse is not optimised away as a plain memset might be.
    OPENSSL_cleanse(ntHash->data(), ntHash->size());
    return key;
}

std::string NtlmV2ClientBlob(uint64_t fileTime, const NtlmChallengeBytes& clientChallenge,
                             std::string_view targetInfo) {
    // 28 bytes come before the target information: 2 + 6 + 8 + 8 + 4. The size is passed because
    // the array has no terminating zero.
    std::string blob(kBlobVersion, sizeof kBlobVersion);
    blob.append(kBlobReserved, '\0');
    PutU64(blob, fileTime);
    blob += View(clientChallenge);
    blob.append(kBlobZeros, '\0');
    blob += targetInfo;
    blob.append(kBlobZeros, '\0');
    return blob;
}

std::optional<std::string> NtlmV2Response(const NtlmCrypto& crypto, const NtlmKey& responseKey,
                                          const NtlmChallengeBytes& serverChallenge, std::string_view clientBlob) {
    return ProofThen(crypto, responseKey, View(serverChallenge), clientBlob);
}

std::optional<std::string> LmV2Response(const NtlmCrypto& crypto, const NtlmKey& responseKey,
                                        const NtlmChallengeBytes& serverChallenge,
                                        const NtlmChallengeBytes& clientChallenge) {
    return ProofThen(crypto, responseKey, View(serverChallenge), View(clientChallenge));
}

}  // namespace zel
