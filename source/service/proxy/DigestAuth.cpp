/*
 * Turns a proxy's Digest challenge into an authorization value, or into an error text and a false
 * return that leaves authorization untouched. Answer parses the parameters, turns down what it
 * cannot serve, draws a client nonce, hashes credentials and request into the response and then
 * assembles the text. nonce_, nonceCount_ and answered_ carry over between calls, so the
 * successive challenges of one exchange must go to the same object in order.
 */
#include "service/proxy/DigestAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <optional>

#include "service/proxy/ProxyChallenge.h"

namespace zel {
namespace {

constexpr size_t kClientNonceBytes = 16;
constexpr const char* kHexDigits = "0123456789abcdef";

struct Algorithm {
    const char* name;
    const EVP_MD* (*digest)();
    bool session;  // the -sess form: H(A1) also covers both nonces
};

std::optional<Algorithm> FindAlgorithm(const std::string& name) {
    static const Algorithm kAlgorithms[] = {
        {"MD5", EVP_md5, false},
        {"MD5-sess", EVP_md5, true},
        {"SHA-256", EVP_sha256, false},
        {"SHA-256-sess", EVP_sha256, true},
    };
    for (const Algorithm& algorithm : kAlgorithms)
        if (SameScheme(name, algorithm.name)) return algorithm;
    return std::nullopt;
}

std::string Hex(const unsigned char* bytes, size_t size) {
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        // High half first, so the byte 0xA7 becomes "a7" and the text is twice as long as the
        // input.
        hex += kHexDigits[bytes[i] >> 4];
        hex += kHexDigits[bytes[i] & 0x0F];
    }
    return hex;
}

// Lower-case hex of the digest of text; empty when libcrypto fails.
std::string HashHex(const Algorithm& algorithm, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, algorithm.digest(), nullptr) != 1) return {};
    std::string hex = Hex(digest, size);
    OPENSSL_cleanse(digest, sizeof digest);
    return hex;
}

// A quoted-string of RFC 7230.
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

bool IsTrue(const std::map<std::string, std::string>& params, const char* name) {
    const auto found = params.find(name);
    return found != params.end() && SameScheme(found->second, "true");
}

void Cleanse(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

DigestAuth::ClientNonce DigestAuth::RandomClientNonce() {
    return [] {
        unsigned char bytes[kClientNonceBytes];
        // The empty string is the failure signal: Answer gives up on it rather than sending a
        // predictable nonce.
        if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
        return Hex(bytes, sizeof bytes);
    };
}

DigestAuth::DigestAuth(ProxyAuthTarget target, ClientNonce clientNonce, std::string method)
    : target_(std::move(target)), clientNonce_(std::move(clientNonce)), method_(std::move(method)) {}

DigestAuth::~DigestAuth() { Cleanse(target_.password); }

bool DigestAuth::Available(const ProxyAuthTarget& target) {
    return !target.userName.empty() && !target.password.empty();
}

bool DigestAuth::Answer(const std::string& challenge, std::string& authorization, std::string& error) {
    const std::map<std::string, std::string> params = ParseAuthParams(challenge);
    const auto param = [&params](const char* name) {
        const auto found = params.find(name);
        return found == params.end() ? std::string() : found->second;
    };
    // With an answer already given, another challenge means refusal unless it says stale=true;
    // without this check the same credentials would be sent over and over.
    if (answered_ && !IsTrue(params, "stale")) {
        error = "Digest: the proxy refused the credentials";
        return false;
    }
    // A challenge without an algorithm is hashed with MD5, and the answer then leaves the
    // parameter out as well.
    const std::string algorithmName = params.count("algorithm") ? param("algorithm") : "MD5";
    const std::optional<Algorithm> algorithm = FindAlgorithm(algorithmName);
    if (!algorithm) {
        error = "Digest: the proxy's algorithm " + algorithmName + " is not one of MD5, SHA-256 and their -sess forms";
        return false;
    }
    const std::string realm = param("realm");
    const std::string nonce = param("nonce");
    // An empty realm is accepted as long as the parameter is there, while an empty nonce counts as
    // missing.
    if (nonce.empty() || !params.count("realm")) {
        error = "Digest: the proxy's challenge lacks its realm or nonce";
        return false;
    }
    const bool withQop = params.count("qop") > 0;
    if (withQop && !ListHasToken(param("qop"), "auth")) {
        error = "Digest: the proxy offers no qop \"auth\" (only " + param("qop") + ")";
        return false;
    }
    // Drawn before nonce_ and nonceCount_ change, so a failure here does not use up a count.
    const std::string clientNonce = clientNonce_();
    if (clientNonce.empty()) {
        error = "Digest: no random client nonce to be had";
        return false;
    }
    // The first answer to a nonce counts 1 and is sent as 00000001; the same nonce again gives
    // 00000002, and a different one starts over at 1.
    nonceCount_ = nonce == nonce_ ? nonceCount_ + 1 : 1;
    nonce_ = nonce;
    // Eight hex digits and the terminating zero.
    char count[9];
    std::snprintf(count, sizeof count, "%08x", nonceCount_);

    std::string secret = target_.userName + ":" + realm + ":" + target_.password;
    std::string ha1 = HashHex(*algorithm, secret);
    Cleanse(secret);
    // The -sess forms hash the hex text of the first hash, not its raw bytes, together with both
    // nonces.
    if (algorithm->session) ha1 = HashHex(*algorithm, ha1 + ":" + nonce + ":" + clientNonce);
    const std::string ha2 = HashHex(*algorithm, method_ + ":" + target_.connectTarget);
    // The count and client nonce are hashed exactly as they are sent below in nc and cnonce,
    // because the proxy recomputes the response from those. Without qop neither is hashed or sent.
    const std::string response = withQop ? HashHex(*algorithm, ha1 + ":" + nonce + ":" + count + ":" + clientNonce +
                                                                 ":auth:" + ha2)
                                         : HashHex(*algorithm, ha1 + ":" + nonce + ":" + ha2);
    Cleanse(ha1);
    if (response.empty() || ha2.empty()) {
        error = "Digest: libcrypto could not hash with " + algorithmName;
        return false;
    }
    const bool userhash = IsTrue(params, "userhash");
    // With userhash=true the proxy gets the hash of name and realm in place of the name; the
    // response above is still computed from the plain name.
    const std::string user = userhash ? HashHex(*algorithm, target_.userName + ":" + realm) : target_.userName;
    authorization = "Digest username=" + Quoted(user) + ", realm=" + Quoted(realm) + ", nonce=" + Quoted(nonce) +
                    ", uri=" + Quoted(target_.connectTarget);
    if (params.count("algorithm")) authorization += ", algorithm=" + std::string(algorithm->name);
    authorization += ", response=" + Quoted(response);
    if (withQop) authorization += ", qop=auth, nc=" + std::string(count) + ", cnonce=" + Quoted(clientNonce);
    if (params.count("opaque")) authorization += ", opaque=" + Quoted(param("opaque"));
    if (userhash) authorization += ", userhash=true";
    // Set only once an answer is complete, so a challenge that failed earlier does not make the
    // next one look like a refusal.
    answered_ = true;
    return true;
}

}  // namespace zel
