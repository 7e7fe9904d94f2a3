#pragma once

#include <optional>
#include <string>

#include "support/LoopbackClient.h"

namespace zeltest {

// A scheme's legs spoken by hand on one raw connection to a real proxy:
// the CONNECT requests and the proxy's replies, each read to the end of its
// Content-Length body so the next request can follow on the connection.
struct ProxyReply {
    std::string head;  // status line and headers, through the blank line
    std::string body;

    // The status code; 0 when the head is not an HTTP reply.
    int Status() const;
    // What follows the scheme's name in the first Proxy-Authenticate header
    // for it (the name matched without regard to case), without leading
    // blanks: "" for the name alone, nothing when no header names it.
    std::optional<std::string> Challenge(const std::string& scheme) const;
};

// True when a whole reply arrived within timeoutMs.
bool ReadProxyReply(LoopbackClient& client, ProxyReply& reply, int timeoutMs = 5000);

// "CONNECT target HTTP/1.1" with its Host header and, when given, the
// Proxy-Authorization value.
std::string ConnectRequest(const std::string& target, const std::string& authorization = {});

}  // namespace zeltest
