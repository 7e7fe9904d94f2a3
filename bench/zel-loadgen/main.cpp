// zel-loadgen: destination and load generator of scripts/bench.
//
//   zel-loadgen serve ADDR:PORT...
//   zel-loadgen bulk TO up|down STREAMS BYTES
//   zel-loadgen rtt TO SIZE COUNT
//   zel-loadgen setup TO COUNT
//   zel-loadgen idle TO COUNT
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "Destination.h"
#include "Tests.h"

namespace {

// Turns the command line into one call of a load generator routine, whose return value becomes the
// exit status. The argument count is checked before operands are read, so a wrong shape prints the
// usage text and gives 2. A malformed operand throws instead, and main reports it and gives 1.
constexpr const char* kUsage =
    "usage: zel-loadgen serve ADDR:PORT...\n"
    "       zel-loadgen bulk TO up|down STREAMS BYTES\n"
    "       zel-loadgen rtt TO SIZE COUNT\n"
    "       zel-loadgen setup TO COUNT\n"
    "       zel-loadgen idle TO COUNT\n";

// Parses the whole text or throws: "12x" stops after 2 of 3 characters and is refused, as are "0"
// and "-5". Text without digits or beyond long long makes stoll itself throw.
long long Number(const std::string& text) {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used != text.size() || value <= 0) throw std::invalid_argument("not a positive number: " + text);
    return value;
}

int Run(const std::vector<std::string>& args) {
    const std::string& command = args.at(0);
    // Sizes include the command word, so bulk's 5 means four operands.
    if (command == "serve" && args.size() >= 2) return loadgen::RunDestination({args.begin() + 1, args.end()});
    if (command == "bulk" && args.size() == 5) {
        if (args[2] != "up" && args[2] != "down") throw std::invalid_argument("direction is up or down");
        return loadgen::RunBulk(args[1], args[2] == "up" ? loadgen::Direction::Up : loadgen::Direction::Down,
                                static_cast<int>(Number(args[3])), static_cast<uint64_t>(Number(args[4])));
    }
    if (command == "rtt" && args.size() == 4)
        return loadgen::RunRtt(args[1], static_cast<std::size_t>(Number(args[2])), static_cast<int>(Number(args[3])));
    if (command == "setup" && args.size() == 3) return loadgen::RunSetup(args[1], static_cast<int>(Number(args[2])));
    if (command == "idle" && args.size() == 3) return loadgen::RunIdle(args[1], static_cast<int>(Number(args[2])));
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        // Skips the program name; the argc check above guarantees the args.at(0) that Run reads.
        return Run({argv + 1, argv + argc});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zel-loadgen: %s\n", error.what());
        return 1;
    }
}
