/*
 * Starts a child program with posix_spawnp and follows it by polling until it has ended. The
 * child's end is learned from waitpid, whose status goes to Reap; that clears the pid and keeps
 * the exit code. Waiting, signalling and stopping all go through Running, so a call made after the
 * end finds no pid and sends nothing. A failed start raises no exception and shows only in
 * Started().
 */
#include "support/PeerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/SocketFd.h"

extern char** environ;

namespace zeltest {
namespace {

constexpr int kPollStepMs = 10;

}  // namespace

PeerProcess::PeerProcess(const Options& options) {
    std::vector<char*> argv;
    for (const std::string& arg : options.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // All strings are gathered before any pointer is taken, because a growing vector moves its
    // strings and would leave earlier c_str() pointers dangling.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());
    std::vector<char*> envp;
    for (const std::string& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = options.stdoutPath.empty() ? "/dev/null" : options.stdoutPath;
    const std::string err = options.stderrPath.empty() ? "/dev/null" : options.stderrPath;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Sharing the descriptor gives both streams one file offset, so their output interleaves
    // instead of overwriting. It relies on standard output having been opened by the action before
    // it.
    if (!options.stderrPath.empty() && options.stderrPath == options.stdoutPath) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        // Unlike standard output, this file is appended to and not truncated, so text from an
        // earlier run stays in it.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
}

PeerProcess::~PeerProcess() { Stop(); }

// Clearing pid_ matters once the child is reaped: the system may give the number to another
// process, which must not be signalled or waited for. A child killed by SIGKILL (9) gets exit code
// 137.
void PeerProcess::Reap(int status) {
    pid_ = -1;
    exited_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool PeerProcess::Running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 at once while the child still runs.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        Reap(status);
        return false;
    }
    return true;
}

bool PeerProcess::WaitExit(int timeoutMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (Running()) {
        if (MonotonicMs() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
    // A program that never started also leaves the loop at once, and exited_ is then false.
    return exited_;
}

void PeerProcess::Signal(int signal) {
    if (Running()) {
        ::kill(pid_, signal);
    }
}

// A program that never started counts as stopped.
bool PeerProcess::Stop(int timeoutMs) {
    if (!Running()) {
        return true;
    }
    ::kill(pid_, SIGTERM);
    if (WaitExit(timeoutMs)) {
        return true;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    // This wait has no bound, as SIGKILL cannot be caught or ignored; it also collects the zombie.
    if (::waitpid(pid_, &status, 0) == pid_) {
        Reap(status);
    }
    return false;
}

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string FindProgram(const std::string& name) {
    // The fixed folders come first, so they win over a program of the same name elsewhere in PATH.
    std::vector<std::string> folders{"/usr/bin", "/usr/sbin"};
    if (const char* path = std::getenv("PATH")) {
        std::stringstream list(path);
        for (std::string folder; std::getline(list, folder, ':');) folders.push_back(folder);
    }
    for (const std::string& folder : folders) {
        std::string candidate = folder + "/" + name;
        if (IsExecutable(candidate)) return candidate;
    }
    return {};
}

bool PeerProcess::WaitForFileText(const std::string& path, const std::string& text, int timeoutMs) {
    constexpr int kPollStepMs = 10;
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (MonotonicMs() < deadline) {
        if (!Running()) return false;
        // The whole file is read again each round, so text written in two pieces is still found.
        if (ReadTextFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
    return false;
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // For a file that did not open this inserts nothing, which gives the empty result.
    text << in.rdbuf();
    return text.str();
}

}  // namespace zeltest
