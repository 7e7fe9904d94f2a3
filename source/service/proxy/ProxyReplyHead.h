#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/proxy/ProxyChallenge.h"

namespace zel {

// The header block of an HTTP proxy's reply to a CONNECT, read while an
// authentication scheme other than Basic is in play: its status, every
// challenge of its Proxy-Authenticate headers, and what tells whether the
// connection can carry the next CONNECT once the body is read.
struct ProxyReplyHead {
    // The three digits after "HTTP/1.x "; 0 when the status line is not one.
    unsigned status = 0;
    std::string statusLine;
    std::vector<ProxyChallenge> challenges;
    std::optional<uint64_t> contentLength;
    bool chunked = false;
    // Connection or Proxy-Connection says close, or HTTP/1.0 without keep-alive.
    bool closes = false;
    // Bytes of the block, up to and including the empty line.
    size_t size = 0;

    // The body has a known length of at most drainLimit bytes and the
    // connection stays open after it.
    bool Reusable(uint64_t drainLimit) const;
    // The first challenge of that scheme, if offered.
    const ProxyChallenge* Challenge(std::string_view scheme) const;
};

// The head of text, once text holds its empty line ("\r\n\r\n"); none before.
std::optional<ProxyReplyHead> ParseProxyReplyHead(std::string_view text);

}  // namespace zel
