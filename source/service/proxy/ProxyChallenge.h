#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

// One challenge of a Proxy-Authenticate header (RFC 7235): the scheme token
// as the proxy wrote it, and what follows it (a token68 or auth-params),
// without the blanks around it. A header may hold several challenges,
// separated by commas like the auth-params inside them:
//
//   Proxy-Authenticate: Basic realm="a", Digest realm="b", qop="auth", nonce="n"
//                       '----------------''-----------------------------------'
struct ProxyChallenge {
    std::string scheme;
    std::string params;
};

// The challenges of one header value, in order. Commas inside quoted
// strings do not split; empty list elements are skipped.
std::vector<ProxyChallenge> ParseChallengeList(std::string_view value);

// The auth-params of a challenge: names in lower case, values with their
// quotes and backslash escapes removed. A repeated name keeps its first value.
std::map<std::string, std::string> ParseAuthParams(std::string_view params);

// Scheme tokens (and header names, list tokens) compare without regard to case.
bool SameScheme(std::string_view a, std::string_view b);
// Whether a comma-separated list ("auth, auth-int", "keep-alive, close") holds token, in any case.
bool ListHasToken(std::string_view list, std::string_view token);
// text without the blanks (space, tab) around it.
std::string_view TrimBlanks(std::string_view text);

}  // namespace zel
