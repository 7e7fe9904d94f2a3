#include "ServerProcess.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/SocketFd.h"

namespace zeltest {
namespace {

constexpr int kPollMs = 10;
constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<uint16_t> ListeningPorts(const std::string& log) {
    std::vector<uint16_t> ports;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" listening on ") == std::string::npos) continue;
        ports.push_back(static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1))));
    }
    return ports;
}

pid_t Spawn(const std::vector<std::string>& args, int outputFd) {
    std::vector<char*> argv;
    std::string binary = ZEL_SERVER_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(outputFd, 1);
        ::dup2(outputFd, 2);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Exit status of pid within timeoutMs, or -1 (then still running).
int WaitExit(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += kPollMs) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return -1;
}

void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string TempPath() {
    char path[] = "/tmp/zel-server-test-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    return path;
}

size_t ExpectedListeners(const std::vector<std::string>& args) {
    size_t count = 0;
    for (const auto& arg : args) count += arg == "--listen" ? 1 : 0;
    return count;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args) : logPath_(TempPath()) {
    const int logFd = ::open(logPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    pid_ = Spawn(args, logFd);
    ::close(logFd);
    const size_t wanted = ExpectedListeners(args);
    for (int waited = 0; waited < kStartTimeoutMs && pid_ > 0; waited += kPollMs) {
        std::vector<uint16_t> ports = ListeningPorts(Log());
        if (ports.size() >= wanted && Log().find(" ready: ") != std::string::npos) {
            ports_ = ports;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    ADD_FAILURE() << "zel-server did not start; log:\n" << Log();
}

ServerProcess::~ServerProcess() {
    // Every run must end cleanly: exit 0 on SIGTERM and no sanitizer report.
    const int status = Stop();
    if (status != kNotRunning) {
        EXPECT_EQ(status, 0) << "zel-server exit status";
    }
    const std::string log = Log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos);
    EXPECT_EQ(log.find("runtime error"), std::string::npos);
    if (::testing::Test::HasFailure()) std::cout << "---- zel-server log ----\n" << Log() << "------------------------\n";
    std::remove(logPath_.c_str());
}

std::string ServerProcess::Log() const { return ReadFile(logPath_); }

bool ServerProcess::WaitForLog(const std::string& text, int timeoutMs) const {
    for (int waited = 0; waited <= timeoutMs; waited += kPollMs) {
        if (Log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return false;
}

size_t ServerProcess::CountInLog(const std::string& text) const {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

void ServerProcess::Signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

int ServerProcess::Stop() {
    if (pid_ <= 0) return kNotRunning;
    const pid_t pid = pid_;
    pid_ = -1;
    ::kill(pid, SIGTERM);
    const int status = WaitExit(pid, kStopTimeoutMs);
    if (status < 0) Kill(pid);
    return status;
}

int RunServerToExit(const std::vector<std::string>& args, std::string& output, int timeoutMs) {
    const std::string path = TempPath();
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const pid_t pid = Spawn(args, fd);
    ::close(fd);
    const int status = WaitExit(pid, timeoutMs);
    if (status < 0) Kill(pid);
    output = ReadFile(path);
    std::remove(path.c_str());
    return status;
}

}  // namespace zeltest
