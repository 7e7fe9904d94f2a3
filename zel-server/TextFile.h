#pragma once

#include <string>

namespace zel {
namespace server {

// The whole of a small file an operator wrote (a config or token file);
// false when it cannot be read: missing, unreadable, a folder, or larger
// than any such file needs to be.
bool ReadTextFile(const std::string& path, std::string& text);

}  // namespace server
}  // namespace zel
