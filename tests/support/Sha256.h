#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace zeltest {

// SHA-256 over a byte stream fed in pieces (OpenSSL EVP), hex digest.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, size_t size);
    void Update(const std::string& bytes) { Update(bytes.data(), bytes.size()); }
    // Lower-case hex of the digest; the object can then be fed again from scratch.
    std::string Final();

    static std::string Of(const std::string& bytes);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace zeltest
