#pragma once

#include <cstdint>

// What passes between the load generator and its destination, through
// whatever relay sits between them. The destination speaks first (one
// greeting byte), so a client that has seen it knows the road is open end to
// end; then the client names the test with one header.
namespace loadgen {

constexpr unsigned char kGreeting = 'G';
constexpr unsigned char kAck = 'A';
constexpr uint32_t kMagic = 0x5a4c4231;  // "ZLB1"

enum class Mode : uint32_t {
    Echo = 1,    // echo everything until the client closes
    Sink = 2,    // read `bytes`, answer one ack byte
    Source = 3,  // send `bytes`, then wait for the client to close
};

struct Header {
    uint32_t magic;
    uint32_t mode;
    uint64_t bytes;
};
static_assert(sizeof(Header) == 16, "header is sent as raw bytes");

// Both ends run on the same machine, so the header travels in host order.
inline Header MakeHeader(Mode mode, uint64_t bytes) { return Header{kMagic, static_cast<uint32_t>(mode), bytes}; }

}  // namespace loadgen
