#include "service/proxy/CredentialScrub.h"

#include <algorithm>
#include <cstring>

#include "log/LogText.h"
#include "service/proxy/Base64.h"
#include "service/proxy/ProxyMessages.h"

namespace zel {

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
