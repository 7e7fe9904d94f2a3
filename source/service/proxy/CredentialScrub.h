#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zel {

// Text from an HTTP proxy made fit for the log. A proxy may reflect the
// request in its reply, Basic credentials and all, so every occurrence of
// the password and of its Base64 form is replaced before the text is
// escaped (LogText), and again in the escaped text; then it is cut so the
// line around it is still written whole. The value of a Proxy-Authorization
// header shows only its scheme, and a Proxy-Authenticate header shows its
// schemes and auth-params but no token68 (NTLM's and Negotiate's messages):
// whatever scheme answered, no token that carries credentials is shown.
class CredentialScrub {
public:
    // Replies of up to this many bytes are shown whole when printable.
    static constexpr size_t kShownBytes = 1024;
    // Longest escaped text a line shows: room for the rest of the line.
    static constexpr size_t kShownChars = 1400;
    static constexpr const char* kHidden = "***";

    CredentialScrub() = default;
    // No credentials when the password is empty.
    CredentialScrub(const std::string& userName, const std::string& password);

    std::string Shown(std::string_view text) const;

private:
    void Hide(std::string& text) const;

    // Longest first, so that one never leaves a piece of another.
    std::vector<std::string> secrets;
};

}  // namespace zel
