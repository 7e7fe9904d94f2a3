#pragma once

#include <string>
#include <vector>

namespace loadgen {

// The far end of every road: greets each connection, then echoes, sinks or
// sources bytes as its header asks. One thread per connection keeps it out
// of the way of what is being measured. Runs until the process is ended.
int RunDestination(const std::vector<std::string>& listenOn);

}  // namespace loadgen
