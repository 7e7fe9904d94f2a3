// The tunnel parameter text: each port must be what the reading rules give
// (first occurrence of the name only, "=" right after it, the number read as
// an input stream reads an int, low 16 bits kept), for each name on its own.
#include <climits>
#include <string>

#include "FuzzCheck.h"
#include "frame/Config.h"

namespace {

using zel::Config;

bool IsStreamSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A signed decimal int from the start of text: white space skipped, an
// optional sign, digits up to the first other character; out of range
// saturates; nothing readable is 0.
long long StreamInt(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && IsStreamSpace(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    long long magnitude = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
        magnitude = std::min<long long>(magnitude * 10 + (text[at] - '0'), LLONG_MAX / 16);
    }
    const long long value = negative ? -magnitude : magnitude;
    return std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, value));
}

uint16_t ExpectedPort(const std::string& params, const std::string& name) {
    const size_t at = params.find(name);
    if (at == std::string::npos) return 0;
    const size_t equals = at + name.size();
    if (equals + 1 >= params.size() || params[equals] != '=') return 0;
    return static_cast<uint16_t>(static_cast<int>(StreamInt(params.substr(equals + 1))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string params(reinterpret_cast<const char*>(data), size);
    for (const char* name : {Config::kServerPortName, Config::kUdtPortName}) {
        FUZZ_REQUIRE(Config::ParsePort(params, name) == ExpectedPort(params, name));
    }
    return 0;
}
