/*
 * Builds Ice protocol messages as byte strings and reads fields back out of a received stream.
 * Each builder starts with Header, appends its body and lets Finish write the total length, which
 * is known only then. The readers use fixed offsets from the start of a message, which works for
 * requests because they all carry the same names.
 */
#include "IceTraffic.h"

namespace zeltest {
namespace ice {
namespace {

constexpr const char* kMagic = "IceP";
// The lengths of these names (4, 6 and 8) are built into kRequestParamsAt, which comes to 48. A
// name of another length moves the field that WantedReplyBytes reads.
constexpr const char* kIdentityName = "sink";
constexpr const char* kIdentityCategory = "faults";
constexpr const char* kOperation = "transfer";
constexpr size_t kEncapsulationHeader = 6;  // int size, major, minor
// requestId, identity, facet, operation, mode, context: where a request's encapsulation begins.
constexpr size_t kRequestParamsAt = kHeaderSize + 4 + 1 + 4 + 1 + 6 + 1 + 1 + 8 + 1 + 1 + kEncapsulationHeader;

// Lowest byte first: 300 becomes 2c 01 00 00.
void PutInt(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

uint32_t GetInt(const std::string& stream, size_t at) {
    uint32_t value = 0;
    // The cast keeps bytes above 0x7f from being sign-extended over the higher ones. Four bytes
    // must exist at `at`.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(stream[at + i]);
    return value;
}

void PutString(std::string& out, const std::string& text) {
    // One length byte is enough only for texts shorter than 255 bytes.
    out.push_back(static_cast<char>(text.size()));
    out += text;
}

std::string Header(uint8_t type) {
    std::string out = kMagic;
    // A braced list, because a string literal would end at its first zero byte.
    out += std::string{1, 0, 1, 0};  // protocol 1.0, encoding 1.0
    out.push_back(static_cast<char>(type));
    out.push_back(0);  // not compressed
    PutInt(out, 0);    // size, set by Finish
    return out;
}

std::string Finish(std::string message) {
    const uint32_t size = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) message[10 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return message;
}

void PutEncapsulation(std::string& out, const std::string& params) {
    PutInt(out, static_cast<uint32_t>(kEncapsulationHeader + params.size()));
    out.push_back(1);
    out.push_back(0);
    out += params;
}

// Keeps the magic out of random parameters without changing their length.
std::string Scrubbed(std::string bytes) {
    for (size_t at = bytes.find(kMagic); at != std::string::npos; at = bytes.find(kMagic, at)) bytes[at] = 'i';
    return bytes;
}

}  // namespace

std::string ValidateConnection() { return Finish(Header(kValidateConnection)); }

std::string Request(uint32_t requestId, uint32_t replyParamBytes, size_t paramBytes, Payload& random) {
    std::string out = Header(kRequest);
    PutInt(out, requestId);
    PutString(out, kIdentityName);
    PutString(out, kIdentityCategory);
    out.push_back(0);  // no facet
    PutString(out, kOperation);
    out.push_back(0);  // normal mode
    out.push_back(0);  // empty context
    std::string params;
    // The wanted reply size leads the parameters, in addition to `paramBytes`.
    PutInt(params, replyParamBytes);
    params += Scrubbed(random.Bytes(paramBytes));
    PutEncapsulation(out, params);
    return Finish(std::move(out));
}

std::string Reply(uint32_t requestId, size_t paramBytes, Payload& random) {
    std::string out = Header(kReply);
    PutInt(out, requestId);
    out.push_back(0);  // success
    PutEncapsulation(out, Scrubbed(random.Bytes(paramBytes)));
    return Finish(std::move(out));
}

uint32_t MessageSize(const std::string& stream, size_t at) {
    // Returns 0 while the header is incomplete; `at` must not lie past the end, or the subtraction
    // wraps.
    return stream.size() - at < kHeaderSize ? 0 : GetInt(stream, at + 10);
}

uint8_t MessageType(const std::string& stream, size_t at) { return static_cast<uint8_t>(stream[at + 8]); }

uint32_t RequestId(const std::string& stream, size_t at) { return GetInt(stream, at + kHeaderSize); }

uint32_t WantedReplyBytes(const std::string& stream, size_t at) { return GetInt(stream, at + kRequestParamsAt); }

}  // namespace ice
}  // namespace zeltest
