#pragma once

#include <string>

namespace zel {

// The library's error type: thrown by value, caught by reference; transport
// error events carry one with their negative code.
class QMException {
public:
    QMException(const char* message, int code);

    const char* what() const { return message.c_str(); }

    int code;
    std::string message;
};

}  // namespace zel
