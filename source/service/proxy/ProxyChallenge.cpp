/*
 * Takes the value of a Proxy-Authenticate header apart in two passes. Commas separate both
 * challenges and their parameters, so ParseChallengeList cuts at every comma outside quotes and
 * judges each piece by its start: it opens a new challenge or is joined to the params of the last
 * one. ParseAuthParams cuts those params again, which works because quotes and escapes stay in
 * place until then. Nothing is stored between calls, and the string views point into the caller's
 * text, which must outlive them.
 */
#include "service/proxy/ProxyChallenge.h"

#include <cctype>

namespace zel {
namespace {

constexpr const char* kBlanks = " \t";

bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The list elements of a header value: split at commas outside quoted strings.
std::vector<std::string_view> SplitElements(std::string_view value) {
    std::vector<std::string_view> elements;
    bool quoted = false;
    size_t start = 0;
    for (size_t at = 0; at < value.size(); ++at) {
        const char c = value[at];
        // Inside quotes a backslash takes the next character with it, so an escaped quote does not
        // end the string and a comma after it does not split.
        if (quoted && c == '\\') {
            ++at;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            elements.push_back(value.substr(start, at - start));
            start = at + 1;
        }
    }
    // The last piece has no comma after it. It is added even when empty, so an empty value gives
    // one empty element.
    elements.push_back(value.substr(start));
    return elements;
}

// A token at the start of element that is not followed by "=" begins a new
// challenge (its scheme); "name=value" continues the current one. A token68
// ends in "=" only after the scheme and a blank, so it never starts an element.
bool StartsChallenge(std::string_view element, size_t& tokenEnd) {
    tokenEnd = 0;
    while (tokenEnd < element.size() && IsTokenChar(element[tokenEnd])) ++tokenEnd;
    if (tokenEnd == 0) return false;
    const std::string_view rest = TrimBlanks(element.substr(tokenEnd));
    // "NTLM" alone and "Digest realm=..." start a challenge. "realm=x" does not, having no blank
    // after the token, nor does "realm = x", where the first character after the blanks is "=".
    return rest.empty() || (tokenEnd < element.size() && (element[tokenEnd] == ' ' || element[tokenEnd] == '\t') &&
                            rest.front() != '=');
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string Unquoted(std::string_view value) {
    value = TrimBlanks(value);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    std::string plain;
    for (size_t at = 1; at + 1 < value.size(); ++at) {
        // A backslash directly before the closing quote has nothing to escape and is kept as a
        // plain character.
        if (value[at] == '\\' && at + 2 < value.size()) ++at;
        plain += value[at];
    }
    return plain;
}

}  // namespace

std::vector<ProxyChallenge> ParseChallengeList(std::string_view value) {
    std::vector<ProxyChallenge> challenges;
    for (std::string_view element : SplitElements(value)) {
        element = TrimBlanks(element);
        if (element.empty()) continue;
        size_t tokenEnd = 0;
        if (StartsChallenge(element, tokenEnd)) {
            challenges.push_back({std::string(element.substr(0, tokenEnd)), std::string(TrimBlanks(element.substr(tokenEnd)))});
        } else if (!challenges.empty()) {
            // Joined with a comma again so that ParseAuthParams can split it later. Parameters
            // that come before the first scheme belong to no challenge and are dropped.
            std::string& params = challenges.back().params;
            params += params.empty() ? "" : ", ";
            params += element;
        }
    }
    return challenges;
}

std::map<std::string, std::string> ParseAuthParams(std::string_view params) {
    std::map<std::string, std::string> parsed;
    for (std::string_view element : SplitElements(params)) {
        // The first "=" divides name from value, so a value may hold further ones: nonce="a=b"
        // gives a=b.
        const size_t equals = element.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string name = Lower(TrimBlanks(element.substr(0, equals)));
        if (!name.empty()) parsed.emplace(name, Unquoted(element.substr(equals + 1)));
    }
    return parsed;
}

std::string_view TrimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

bool SameScheme(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool ListHasToken(std::string_view list, std::string_view token) {
    for (std::string_view element : SplitElements(list))
        if (SameScheme(TrimBlanks(element), token)) return true;
    return false;
}

}  // namespace zel
