#pragma once

#include <string>

namespace zelforward {

// A no_proxy list, read as curl reads it: comma-separated entries, white
// space around them dropped, case ignored, ports ignored; "*" matches every
// host; a name (with or without a leading dot) matches itself and every
// name below it; an IP address or CIDR block (192.168.0.0/16, fd00::/8)
// matches an address host, compared as addresses. Host names are not
// resolved: a name never matches an address entry.
class NoProxyList {
public:
    explicit NoProxyList(const std::string& list) : list_(list) {}

    // Whether host (as given: a name or an address, IPv6 with or without
    // brackets) is excluded; entry gets the entry that matched, as written.
    bool Matches(const std::string& host, std::string& entry) const;

private:
    std::string list_;
};

}  // namespace zelforward
