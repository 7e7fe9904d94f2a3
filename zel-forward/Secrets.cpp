#include "Secrets.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace zelforward {
namespace {

// The init message carries the token's length in 16 bits.
constexpr size_t kMaxTokenBytes = 65535;

void StripLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
}

// Fields of /proc/self/stat that bound the environment block the kernel
// laid out at exec (what /proc/PID/environ shows), counted from 1.
constexpr int kEnvStartField = 50;
constexpr int kEnvEndField = 51;

// [start, end) of that block; false when the kernel does not tell.
bool OriginalEnvironment(uintptr_t& start, uintptr_t& end) {
    std::ifstream file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t commEnd = stat.rfind(')');  // the command name may hold spaces and parentheses
    if (commEnd == std::string::npos) return false;
    std::istringstream fields(stat.substr(commEnd + 1));
    std::string field;
    for (int number = 3; number <= kEnvEndField && fields >> field; ++number) {
        if (number == kEnvStartField) start = std::strtoull(field.c_str(), nullptr, 10);
        if (number == kEnvEndField) end = std::strtoull(field.c_str(), nullptr, 10);
    }
    return start != 0 && end > start;
}

// The "NAME=value" entries of name, before it is removed.
std::vector<char*> EntriesOf(const std::string& name) {
    std::vector<char*> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=') {
            entries.push_back(*entry);
        }
    }
    return entries;
}

// Reads a secret from the environment and removes it: unsetenv takes it out
// of environ, and its bytes in the block laid out at exec are overwritten,
// since /proc/PID/environ keeps showing that block for the process's whole
// life. Entries elsewhere (set by this process) belong to the C library and
// are only unset.
bool TakeFromEnvironment(const std::string& name, std::string& out) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return false;
    out = value;
    const std::vector<char*> entries = EntriesOf(name);
    ::unsetenv(name.c_str());
    uintptr_t start = 0;
    uintptr_t end = 0;
    if (!OriginalEnvironment(start, end)) return true;
    for (char* entry : entries) {
        const size_t length = std::strlen(entry);
        const auto at = reinterpret_cast<uintptr_t>(entry);
        if (at >= start && at + length <= end) std::memset(entry, 0, length);
    }
    return true;
}

}  // namespace

bool ReadSecretLine(const std::string& path, std::string& out, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::getline(file, line);
    StripLineEnd(line);
    if (line.empty()) {
        error = "'" + path + "' is empty";
        return false;
    }
    out = line;
    return true;
}

bool ReadTokenFile(const std::string& path, std::string& out, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string token((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!token.empty() && token.back() == '\n') {
        token.pop_back();
    }
    if (!token.empty() && token.back() == '\r') {
        token.pop_back();
    }
    if (token.empty()) {
        error = "'" + path + "' is empty";
        return false;
    }
    out = token;
    return true;
}

bool LoadSecrets(const ForwardOptions& options, Secrets& out, std::string& error) {
    if (!options.proxyPasswordFile.empty() && !ReadSecretLine(options.proxyPasswordFile, out.proxyPassword, error)) {
        return false;
    }
    if (!options.proxyPasswordEnv.empty()) {
        if (!TakeFromEnvironment(options.proxyPasswordEnv, out.proxyPassword)) {
            error = "environment variable " + options.proxyPasswordEnv + " is not set or empty";
            return false;
        }
    }
    if (!options.tokenFile.empty()) {
        if (!ReadTokenFile(options.tokenFile, out.token, error)) {
            return false;
        }
        if (out.token.size() > kMaxTokenBytes) {
            error = "the token in '" + options.tokenFile + "' is longer than 65535 bytes";
            return false;
        }
    }
    return true;
}

}  // namespace zelforward
