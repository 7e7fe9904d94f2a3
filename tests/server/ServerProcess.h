#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace zeltest {

// The zel-server binary as a child process, its stderr in a file. Waits
// until every listener is up (ports taken from the "listening on" lines).
// Stopped by its pid with SIGTERM, SIGKILL after a bounded wait.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string>& args);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool Started() const { return !ports_.empty(); }
    uint16_t Port(size_t index = 0) const { return ports_.at(index); }
    pid_t Pid() const { return process_->Pid(); }
    std::string Log() const;
    // True once text appears in the log, polled up to timeoutMs.
    bool WaitForLog(const std::string& text, int timeoutMs = 5000) const;
    size_t CountInLog(const std::string& text) const;
    void Signal(int signal);
    static constexpr int kNotRunning = -2;
    // Exit status after SIGTERM; -1 when it had to be killed, kNotRunning
    // when it was stopped before.
    int Stop();

private:
    std::string logPath_;
    std::unique_ptr<PeerProcess> process_;
    bool stopped_ = false;
    std::vector<uint16_t> ports_;
};

// Runs the binary to completion with args (stdout and stderr captured into
// output); its exit status, -1 on a timeout.
int RunServerToExit(const std::vector<std::string>& args, std::string& output, int timeoutMs = 5000);

}  // namespace zeltest
