#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <sys/socket.h>

#include "platform/Platform.h"

namespace zel {

// A socket address in the system's own layout; only the first addrLen bytes
// of addr mean anything. addrLen 16: a sockaddr_in; 28: a sockaddr_in6;
// below 16: no address held. A plain value.
struct NetAddr {
    int32_t addrLen = 0;
    sockaddr_storage addr{};
};

constexpr int32_t kNetAddrLenV4 = 16;
constexpr int32_t kNetAddrLenV6 = 28;

// Parses text as IPv6, then as dotted IPv4; anything else gives 0.0.0.0.
NetAddr MakeNetAddr(unsigned short port, const std::string& text);
// True when text is an IPv4 or IPv6 address text, not a host name.
bool IsAddressText(const std::string& text);
// The record for a host-supplied address: addrLen from its family (16 or
// 28), 0 for any other family.
NetAddr NetAddrFromStorage(const sockaddr_storage& storage);
// Address text (dotted IPv4 or IPv6 without scope); "" without an address.
std::string NetAddrIP(const NetAddr& address);
// Port in host order; 0 without an address.
unsigned short NetAddrPort(const NetAddr& address);
// Table order: addrLen, family, then the address and port bytes read as
// little-endian numbers (not numeric order; it only has to be strict and
// stable).
bool NetAddrLess(const NetAddr& a, const NetAddr& b);

// This host's IPv4 address texts, from a process-wide cache filled by the
// first lookup that finds one; false (and an empty list) when the lookup
// fails or finds nothing. Safe from any thread.
bool GetLocalAddressList(std::list<std::string>& out);
// True when text equals one of this host's address texts exactly.
bool IsLocalAddress(const std::string& text);

// Test seams: where host addresses come from (null: the system) and an
// emptied cache.
using HostAddressSource = platform::HostLookup (*)(std::list<std::string>&);
void SetHostAddressSource(HostAddressSource source);
void ClearLocalAddressCache();

}  // namespace zel
