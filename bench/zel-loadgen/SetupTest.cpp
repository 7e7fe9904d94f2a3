#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Protocol.h"
#include "Socket.h"
#include "Tests.h"

namespace loadgen {

// One proven session: greeting, header, one byte there and back. Shared with
// the idle test.
Fd OpenProvenSession(const Endpoint& to) {
    Fd connection = Connect(to);
    AwaitGreeting(connection.Get());
    // Header and first byte in one write, as a client with a request would.
    const Header header = MakeHeader(Mode::Echo, 0);
    char first[sizeof header + 1];
    std::memcpy(first, &header, sizeof header);
    first[sizeof header] = 'x';
    WriteAll(connection.Get(), first, sizeof first);
    char echoed = 0;
    ReadExact(connection.Get(), &echoed, 1);
    if (echoed != 'x') throw std::runtime_error("echo differs from what was sent");
    return connection;
}

int RunSetup(const std::string& to, int count) {
    const Endpoint endpoint = ParseEndpoint(to);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) OpenProvenSession(endpoint);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("seconds=%.6f per_second=%.1f\n", seconds, count / seconds);
    return 0;
}

}  // namespace loadgen
