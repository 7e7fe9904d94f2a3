#include "service/proxy/CredentialScrub.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "log/LogText.h"
#include "service/proxy/Base64.h"
#include "service/proxy/ProxyChallenge.h"
#include "service/proxy/ProxyMessages.h"

namespace zel {
namespace {

constexpr std::string_view kAuthorizationHeader = "Proxy-Authorization";
constexpr std::string_view kAuthenticateHeader = "Proxy-Authenticate";

// A token68 (RFC 7235): what NTLM and Negotiate carry their messages in.
bool IsToken68(std::string_view text) {
    const size_t end = text.find_last_not_of('=');
    if (end == std::string_view::npos) return false;
    return text.substr(0, end + 1).find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/") == std::string_view::npos;
}

// Proxy-Authorization keeps only its scheme; Proxy-Authenticate keeps its
// schemes and auth-params (realm, nonce) but not a token68.
std::string ShownHeaderValue(std::string_view name, std::string_view value) {
    if (SameScheme(name, kAuthorizationHeader)) {
        const std::string_view trimmed = TrimBlanks(value);
        const size_t blank = trimmed.find_first_of(" \t");
        return blank == std::string_view::npos ? std::string(trimmed)
                                               : std::string(trimmed.substr(0, blank)) + " " + CredentialScrub::kHidden;
    }
    std::string shown;
    for (const ProxyChallenge& challenge : ParseChallengeList(value)) {
        shown += shown.empty() ? "" : ", ";
        shown += challenge.scheme;
        if (challenge.params.empty()) continue;
        shown += " ";
        shown += IsToken68(challenge.params) ? CredentialScrub::kHidden : challenge.params;
    }
    return shown;
}

size_t FindIgnoringCase(const std::string& text, std::string_view part, size_t from) {
    const auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), part.begin(),
                                   part.end(), [](char a, char b) {
                                       return std::tolower(static_cast<unsigned char>(a)) ==
                                              std::tolower(static_cast<unsigned char>(b));
                                   });
    return found == text.end() ? std::string::npos : static_cast<size_t>(found - text.begin());
}

// Hides the tokens of the authentication headers wherever they occur in a
// reply's text: as its headers, reflected in its body or inside another
// header, and in a header the text ends within.
void HideAuthenticationTokens(std::string& text) {
    for (const std::string_view name : {kAuthorizationHeader, kAuthenticateHeader}) {
        const std::string field = std::string(name) + ":";
        for (size_t at = FindIgnoringCase(text, field, 0); at != std::string::npos;) {
            const size_t valueStart = at + field.size();
            size_t lineEnd = text.find_first_of("\r\n", valueStart);
            if (lineEnd == std::string::npos) lineEnd = text.size();
            const std::string value = " " + ShownHeaderValue(name, std::string_view(text).substr(valueStart, lineEnd - valueStart));
            text.replace(valueStart, lineEnd - valueStart, value);
            at = FindIgnoringCase(text, field, valueStart + value.size());
        }
    }
}

}  // namespace

CredentialScrub::CredentialScrub(const std::string& userName, const std::string& password) {
    if (password.empty()) return;
    // The escaped password too: that is how it would read in the log.
    secrets = {password, LogText(password, password.size()), BasicCredentials(userName, password),
               Base64Encode(password.data(), password.size())};
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string CredentialScrub::Shown(std::string_view text) const {
    std::string plain(text);
    HideAuthenticationTokens(plain);
    Hide(plain);
    std::string shown = LogText(plain, kShownBytes);
    // Mostly escapes: fewer input bytes, so the line is not dropped whole.
    if (shown.size() > kShownChars) shown = LogText(plain, kShownChars / 4);
    Hide(shown);
    return shown;
}

void CredentialScrub::Hide(std::string& text) const {
    for (const std::string& secret : secrets) {
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + std::strlen(kHidden))) {
            text.replace(at, secret.size(), kHidden);
        }
    }
}

}  // namespace zel
