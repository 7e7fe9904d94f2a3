/*
 * Wraps the libcrypto calls that NTLM rests on. Get builds one process-wide object, whose
 * constructor loads two providers into a library context of its own. The digest, MAC and random
 * calls then all name that context, so they depend on the load having succeeded, and Get hands out
 * the object only in that case.
 */
#include "service/proxy/NtlmCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

namespace zel {

const NtlmCrypto* NtlmCrypto::Get(std::string& error) {
    // Made once; a failed load stays failed (the module will not appear
    // while the process runs) and every caller gets its reason.
    static std::string loadError;
    // loadError has to be constructed first, since this constructor writes the reason into it.
    static const NtlmCrypto instance(loadError);
    if (!instance.loaded) {
        error = loadError;
        return nullptr;
    }
    return &instance;
}

NtlmCrypto::NtlmCrypto(std::string& error) { loaded = Load(error); }

bool NtlmCrypto::Load(std::string& error) {
    context = OSSL_LIB_CTX_new();
    if (!context) {
        error = "NTLM: OpenSSL could not make a library context";
        return false;
    }
    legacy = OSSL_PROVIDER_load(context, "legacy");
    // Once a provider is loaded explicitly, OpenSSL no longer falls back to the default one in
    // that context; without this line HMAC and MD5 would not be found.
    standard = OSSL_PROVIDER_load(context, "default");
    if (!legacy || !standard) {
        error = "NTLM: OpenSSL's legacy provider (MD4) could not be loaded";
        return false;
    }
    return true;
}

// Runs after a failed Load too, hence the null checks.
NtlmCrypto::~NtlmCrypto() {
    if (standard) OSSL_PROVIDER_unload(standard);
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (context) OSSL_LIB_CTX_free(context);
}

std::optional<NtlmKey> NtlmCrypto::Md4(std::string_view data) const {
    NtlmKey out{};
    size_t length = 0;
    if (!EVP_Q_digest(context, "MD4", nullptr, data.data(), data.size(), out.data(), &length) || length != out.size()) {
        return std::nullopt;
    }
    return out;
}

std::optional<NtlmKey> NtlmCrypto::HmacMd5(const NtlmKey& key, std::string_view data) const {
    NtlmKey out{};
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (!EVP_Q_mac(context, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(), bytes, data.size(), out.data(),
                   out.size(), &length) ||
        length != out.size()) {
        return std::nullopt;
    }
    return out;
}

bool NtlmCrypto::RandomBytes(uint8_t* out, size_t length) const {
    return RAND_bytes_ex(context, out, length, 0) == 1;
}

}  // namespace zel
