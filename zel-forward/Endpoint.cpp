/*
 * Turns endpoint text into socket addresses and back, for IPv4 and IPv6. Text goes first through
 * ParseHostPort, which only splits and checks it, and then through ResolveHostPort, which may ask
 * the name service and so may block. The way back is EndpointText, which joins the results of
 * AddressText and AddressPort. No state is kept between calls, and failures come back as false,
 * with a reason where the function takes an error string.
 */
#include "Endpoint.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

namespace zelforward {

bool IsIpLiteral(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// The five-digit cap comes before the conversion, so std::stoul sees digits only and cannot
// overflow: 65536 is refused by value, 000080 by length. port is written only on success.
bool ParsePort(const std::string& text, bool allowZero, unsigned& port) {
    constexpr unsigned kMaxPort = 65535;
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(text);
    if (value > kMaxPort || (value == 0 && !allowZero)) {
        return false;
    }
    port = static_cast<unsigned>(value);
    return true;
}

bool ParseHostPort(const std::string& text, HostPort& out, std::string& error) {
    std::string host;
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "'" + text + "' is not [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        // The last colon splits host from port, so an unbracketed ::1:80 leaves ::1 as host; the
        // colons still in it mark text that could be read two ways, and it is refused.
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            error = "'" + text + "' has no :PORT";
            return false;
        }
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            error = "'" + text + "': write an IPv6 address in brackets, [ADDRESS]:PORT";
            return false;
        }
    }
    if (host.empty()) {
        error = "'" + text + "' has no host";
        return false;
    }
    // out is unchanged after a failure, since ParsePort writes the port only when it accepts it
    // and the host follows.
    if (!ParsePort(portText, false, out.port)) {
        error = "'" + text + "' has no valid port (1-65535)";
        return false;
    }
    out.host = host;
    return true;
}

bool ResolveHostPort(const HostPort& hostPort, sockaddr_storage& out, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(hostPort.port);
    const int rc = ::getaddrinfo(hostPort.host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot resolve '" + hostPort.host + "': " + ::gai_strerror(rc);
        return false;
    }
    // Only the first result is used; zeroing first leaves no stale bytes behind a shorter IPv4
    // address.
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return true;
}

std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    }
    return text;
}

unsigned AddressPort(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::string EndpointText(const sockaddr_storage& address) {
    const std::string host = AddressText(address);
    const std::string port = std::to_string(AddressPort(address));
    // The brackets keep the port apart from the colons of an IPv6 address, the form ParseHostPort
    // expects.
    return address.ss_family == AF_INET6 ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace zelforward
