#pragma once

#include <string>
#include <vector>

namespace zeltest {

// The password tests give a proxy; register any other secret a test hands
// to the library or a program (RegisterSecret).
constexpr const char kTestProxyPassword[] = "Zel-Proxy-Passw0rd-5177";

// Passwords and tokens that no log of any test may show. Every
// RecordingLogger checks its lines at its end, and the process fixtures
// check the logs they capture. A secret stays registered for the rest of the
// run, so later tests are checked against it too.
class SecretRegistry {
public:
    // Secrets shorter than kMinLength would match ordinary log text.
    static constexpr size_t kMinLength = 8;

    // Fails the running test for a secret shorter than kMinLength.
    static void Register(const std::string& secret);
    // The registered secrets that text contains.
    static std::vector<std::string> FoundIn(const std::string& text);
    // Adds a test failure naming `where` for every registered secret in text.
    static void ExpectNoneIn(const std::string& text, const std::string& where);
};

}  // namespace zeltest
