/*
 * Wraps an OpenSSL digest context that is ready for input from construction on and again after
 * each Final(). Any failing OpenSSL call becomes a std::runtime_error.
 */
#include "support/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace zeltest {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP sha256 init failed");
}

// Defined here because destroying the unique_ptr needs the complete Context type.
Sha256::~Sha256() { EVP_MD_CTX_free(context_->md); }

void Sha256::Update(const void* data, size_t size) {
    if (EVP_DigestUpdate(context_->md, data, size) != 1) throw std::runtime_error("EVP sha256 update failed");
}

std::string Sha256::Final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finishing ends the digest, so the context is initialised again at once for the next stream.
    if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1 ||
        EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP sha256 final failed");
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa7 becomes "a7", and the 32 digest bytes become 64 characters.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
}

std::string Sha256::Of(const std::string& bytes) {
    Sha256 hash;
    hash.Update(bytes);
    return hash.Final();
}

}  // namespace zeltest
