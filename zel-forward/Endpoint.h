#pragma once

#include <string>
#include <sys/socket.h>

namespace zelforward {

// HOST:PORT as typed: "[v6]:port" or "host:port".
struct HostPort {
    std::string host;
    unsigned port = 0;
};

// Splits "host:port" / "[v6addr]:port"; false with a reason on bad text.
bool ParseHostPort(const std::string& text, HostPort& out, std::string& error);

// Whether text is an IPv4 or IPv6 address (no brackets).
bool IsIpLiteral(const std::string& text);

// Reads a decimal port; allowZero admits 0 ("any port").
bool ParsePort(const std::string& text, bool allowZero, unsigned& port);

// Resolves host (a literal or a name) to its first address with the port.
bool ResolveHostPort(const HostPort& hostPort, sockaddr_storage& out, std::string& error);

// Numeric address text of an address, without the port.
std::string AddressText(const sockaddr_storage& address);
unsigned AddressPort(const sockaddr_storage& address);
// "a.b.c.d:port" or "[v6]:port".
std::string EndpointText(const sockaddr_storage& address);

}  // namespace zelforward
