// What an authenticating proxy sends back in its 407: the challenges of a
// Proxy-Authenticate header, and NTLM's CHALLENGE message inside one. Both
// come from the network, so whatever the bytes: every challenge found is a
// piece of the header, no parse reads outside its input, a parse gives the
// same answer twice, and a refused CHALLENGE says why, naming NTLM.
//
// Input: a selector byte (even: a header value, odd: a CHALLENGE message),
// then the bytes.
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "service/proxy/NtlmMessages.h"
#include "service/proxy/ProxyChallenge.h"

namespace {

bool Within(std::string_view whole, std::string_view part) {
    return part.empty() || whole.find(part) != std::string_view::npos;
}

void FuzzHeader(std::string_view value) {
    const auto challenges = zel::ParseChallengeList(value);
    FUZZ_REQUIRE(challenges.size() == zel::ParseChallengeList(value).size());
    for (const zel::ProxyChallenge& challenge : challenges) {
        FUZZ_REQUIRE(!challenge.scheme.empty());
        FUZZ_REQUIRE(Within(value, challenge.scheme));
        FUZZ_REQUIRE(zel::TrimBlanks(challenge.params) == challenge.params);
        for (const auto& [name, unused] : zel::ParseAuthParams(challenge.params)) {
            for (unsigned char c : name) FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
        }
    }
}

void FuzzNtlmChallenge(std::string_view message) {
    zel::NtlmChallenge challenge;
    std::string error;
    const bool decoded = zel::DecodeNtlmChallenge(message, challenge, error);
    zel::NtlmChallenge again;
    std::string againError;
    FUZZ_REQUIRE(zel::DecodeNtlmChallenge(message, again, againError) == decoded);
    if (!decoded) {
        FUZZ_REQUIRE(error.find("NTLM") != std::string::npos);
        FUZZ_REQUIRE(error == againError);
        return;
    }
    FUZZ_REQUIRE(challenge.flags & zel::kNtlmFlagNtlm);
    FUZZ_REQUIRE(challenge.targetInfo.size() <= message.size());
    FUZZ_REQUIRE(Within(message, challenge.targetInfo));
    FUZZ_REQUIRE(challenge.targetInfo == again.targetInfo && challenge.timestamp == again.timestamp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        FuzzHeader(rest);
    } else {
        FuzzNtlmChallenge(rest);
    }
    return 0;
}
