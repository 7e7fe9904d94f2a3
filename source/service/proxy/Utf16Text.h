#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zel {

// UTF-8 text as the UTF-16LE bytes NTLM carries names and passwords in;
// none when the text is not valid UTF-8 (overlong forms, surrogates, code
// points past U+10FFFF, cut sequences).
std::optional<std::string> Utf16Le(std::string_view utf8);

// The same with every character in upper case, one character for one (the
// user name NTOWFv2 hashes): Unicode's simple mapping, so "ä" becomes "Ä"
// and "ß" stays.
std::optional<std::string> Utf16LeUpper(std::string_view utf8);

}  // namespace zel
