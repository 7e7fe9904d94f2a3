/*
 * Reads a whole file into a string in chunks of 4096 bytes, with an upper limit on its size.
 */
#include "TextFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zel {
namespace server {
namespace {

constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kChunkBytes = 4096;

}  // namespace

bool ReadTextFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char chunk[kChunkBytes];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Zero is the end of the file; a negative count is an error, as for a folder.
            ok = got == 0;
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
        // Exactly 1048576 bytes still pass. On failure text may hold the part read so far.
        if (text.size() > kMaxFileBytes) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace server
}  // namespace zel
