#pragma once

#include <cstddef>

namespace zeltest {

// Heap bytes the process has allocated and not freed, as its allocator
// (glibc's, or a sanitizer's) counts them.
size_t AllocatedBytes();

}  // namespace zeltest
