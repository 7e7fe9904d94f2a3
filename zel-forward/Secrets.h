#pragma once

#include <string>

#include "ForwardOptions.h"

namespace zelforward {

// What zel-forward hands the library but never prints.
struct Secrets {
    std::string proxyPassword;
    std::string token;
};

// The first line of a file, without its line end; false with a reason
// (that never quotes the content) when the file is unreadable or the line empty.
bool ReadSecretLine(const std::string& path, std::string& out, std::string& error);

// The whole file with one final line end ("\n" or "\r\n") dropped: the rule
// zel-server applies to its --token-file, so both sides read one file alike.
bool ReadTokenFile(const std::string& path, std::string& out, std::string& error);

// Loads the proxy password (file or environment) and the token file. A
// password taken from the environment is removed from it, also from what
// /proc/PID/environ shows.
bool LoadSecrets(const ForwardOptions& options, Secrets& out, std::string& error);

}  // namespace zelforward
