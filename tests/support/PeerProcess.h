#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zeltest {

// A program the test runs: standard input from /dev/null (or a file),
// standard output and error to files; stopped by its pid (SIGTERM, then
// SIGKILL after a bound) at the latest when the object goes.
class PeerProcess {
public:
    struct Options {
        std::vector<std::string> argv;
        std::string stdoutPath;  // empty: /dev/null
        std::string stderrPath;  // empty: /dev/null; the stdout path: one file for both
        std::string stdinPath = "/dev/null";
        std::vector<std::string> extraEnv;  // "NAME=value"
    };

    explicit PeerProcess(const Options& options);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool Started() const { return pid_ > 0 || exited_; }
    pid_t Pid() const { return pid_; }
    bool Running();
    // Waits up to timeoutMs for the exit; true when it exited.
    bool WaitExit(int timeoutMs);
    // SIGTERM, up to timeoutMs for the exit, then SIGKILL. True when it had
    // ended or ended within the bound; false when it had to be killed.
    bool Stop(int timeoutMs = 5000);
    void Signal(int signal);
    // Waits up to timeoutMs, while the program runs, until the file at path
    // (its log, say) holds text; false when it exited or time ran out.
    bool WaitForFileText(const std::string& path, const std::string& text, int timeoutMs);
    // Exit code when it exited normally; 128+N when killed by signal N; -1 while running.
    int ExitCode() const { return exitCode_; }

private:
    void Reap(int status);

    pid_t pid_ = -1;
    bool exited_ = false;
    int exitCode_ = -1;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadTextFile(const std::string& path);
// Whether path is a file this process may execute.
bool IsExecutable(const std::string& path);
// The program's path in /usr/bin, /usr/sbin or a folder of PATH; "" when
// it is in none of them.
std::string FindProgram(const std::string& name);

}  // namespace zeltest
