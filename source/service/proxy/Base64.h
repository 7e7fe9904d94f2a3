#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

// RFC 4648 Base64, standard alphabet, padded with '=', no line breaks.
std::string Base64Encode(const void* bytes, size_t length);

// The bytes of padded standard-alphabet Base64 text; nothing when the text
// is not that (a length not a multiple of four, a character outside the
// alphabet, padding anywhere but at the end).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace zel
