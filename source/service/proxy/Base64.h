#pragma once

#include <cstddef>
#include <string>

namespace zel {

// RFC 4648 Base64, standard alphabet, padded with '=', no line breaks.
std::string Base64Encode(const void* bytes, size_t length);

}  // namespace zel
