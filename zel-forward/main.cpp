// zel-forward: carries local TCP connections through a zel tunnel server
// by way of libzelclient. See --help.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ForwardApp.h"
#include "ForwardOptions.h"
#include "Secrets.h"

// Options must parse before secrets load, and both must succeed before the app is built; its Run
// result becomes the exit code.
int main(int argc, char** argv) {
    using namespace zelforward;
    const char* program = "zel-forward";
    // A std::string must not be built from a null pointer, so an unset variable reads as an empty
    // one and the parser cannot tell the two apart.
    const ParseResult parsed = ParseForwardOptions(argc, argv, [](const std::string& name) {
        const char* value = std::getenv(name.c_str());
        return std::string(value == nullptr ? "" : value);
    });
    if (parsed.outcome == ParseOutcome::kHelp) {
        std::cout << UsageText(program);
        return kExitOk;
    }
    if (parsed.outcome == ParseOutcome::kUsageError) {
        std::cerr << program << ": " << parsed.error << "\n" << "Try '" << program << " --help'.\n";
        return kExitUsage;
    }
    Secrets secrets;
    std::string error;
    if (!LoadSecrets(parsed.options, secrets, error)) {
        std::cerr << program << ": " << error << "\n";
        return kExitUsage;
    }
    return ForwardApp(parsed.options, secrets).Run();
}
