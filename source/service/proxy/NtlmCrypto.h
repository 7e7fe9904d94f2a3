#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace zel {

// The 16-byte digests and keys of NTLM.
using NtlmKey = std::array<uint8_t, 16>;

// The primitives NTLM needs, from OpenSSL's libcrypto: MD4, HMAC-MD5 and
// random bytes. OpenSSL 3 keeps MD4 in its "legacy" provider, so the
// primitives live in a library context of their own with the legacy and
// default providers loaded there: the host's own OpenSSL configuration and
// global state are left as they are, and a host whose default context is
// restricted (FIPS) still gets them.
class NtlmCrypto {
public:
    // The process's one context, made on first use; nullptr with error when
    // the providers cannot be loaded (no legacy module installed).
    static const NtlmCrypto* Get(std::string& error);

    ~NtlmCrypto();
    NtlmCrypto(const NtlmCrypto&) = delete;
    NtlmCrypto& operator=(const NtlmCrypto&) = delete;

    std::optional<NtlmKey> Md4(std::string_view data) const;
    std::optional<NtlmKey> HmacMd5(const NtlmKey& key, std::string_view data) const;
    bool RandomBytes(uint8_t* out, size_t length) const;

private:
    // Loads the providers. The object is made only after OpenSSL has set up
    // its own exit handler, so at exit it is freed before OpenSSL cleans up.
    explicit NtlmCrypto(std::string& error);
    bool Load(std::string& error);

    bool loaded = false;

    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* standard = nullptr;
};

}  // namespace zel
