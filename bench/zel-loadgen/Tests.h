#pragma once

#include <cstdint>
#include <string>

// The client side of each measurement. Each prints one line of key=value
// figures on stdout and returns the process exit code.
namespace loadgen {

enum class Direction { Up, Down };

// `streams` connections in parallel, each moving `bytes` one way.
int RunBulk(const std::string& to, Direction direction, int streams, uint64_t bytes);
// Round trips of `size`-byte messages over one connection: p50 and p99.
int RunRtt(const std::string& to, std::size_t size, int count);
// `count` sequential connections: connect, greeting, one exchange, close.
int RunSetup(const std::string& to, int count);
// Opens `count` sessions, each proven with one exchange, says "ready", holds
// them until SIGUSR1, then proves each again and reports how many answered.
int RunIdle(const std::string& to, int count);

}  // namespace loadgen
