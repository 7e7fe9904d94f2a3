/*
 * Runs a program with its standard output on a pipe, and reaps it. The constructor forks; pid_
 * stays positive until Wait or Stop has collected the child, so a later call cannot signal a pid
 * that the system has reused. ReadLine keeps bytes beyond the current line in pending_ for the
 * next call.
 */
#include "ChildProcess.h"

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/SocketFd.h"

namespace zeltest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (argv.empty() || pipe(pipeFds) != 0) return;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit leaves the parent's copied stdio buffers and exit
        // handlers alone, and Wait then reports 127.
        _exit(127);
    }
    // While the parent held this end open, ReadLine would never see EOF after the child had gone.
    close(pipeFds[1]);
    out_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
    Stop();
    if (out_ >= 0) close(out_);
}

bool ChildProcess::ReadLine(std::string& line, int timeoutMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        const int64_t left = deadline - MonotonicMs();
        pollfd ready{out_, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[256];
        const ssize_t got = read(out_, buffer, sizeof buffer);
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

int ChildProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    const int64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A child ended by a signal has no exit status and also gives -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (MonotonicMs() > deadline) {
            Stop();
            return -1;
        }
        usleep(5000);
    }
}

void ChildProcess::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 200 rounds of 5 ms give the child about a second to act on SIGTERM.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(5000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string FindProgram(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

}  // namespace zeltest
