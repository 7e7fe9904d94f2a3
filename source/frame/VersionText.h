#pragma once

#include <string>

namespace zel {

// "ZELClient <file version> Release, for <platform>, Built on <date>,  <time>";
// the file version is empty when the module file cannot be read.
std::string VersionText();

}  // namespace zel
