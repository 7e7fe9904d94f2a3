#include "Secrets.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zelforward {
namespace {

// The init message carries the token's length in 16 bits.
constexpr size_t kMaxTokenBytes = 65535;

void StripLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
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
        const char* value = std::getenv(options.proxyPasswordEnv.c_str());
        if (value == nullptr || *value == '\0') {
            error = "environment variable " + options.proxyPasswordEnv + " is not set or empty";
            return false;
        }
        out.proxyPassword = value;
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
