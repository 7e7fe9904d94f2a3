#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zeltest {

// A program the test runs, with its standard output on a pipe. Stopped by
// its pid (SIGTERM, then SIGKILL) when the object goes.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    // One line of its output (without the newline); false on EOF or timeout.
    bool ReadLine(std::string& line, int timeoutMs);
    // Exit status once it ended by itself within the timeout; -1 otherwise
    // (it is then killed).
    int Wait(int timeoutMs);
    void Stop();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// First of the candidates that exists as an executable file; "" if none.
std::string FindProgram(const std::vector<std::string>& candidates);

}  // namespace zeltest
