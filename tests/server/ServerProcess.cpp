/*
 * Runs the zel-server binary as a child process for the tests and follows it through the file that
 * takes its output. The constructor spawns the server and polls that file until the listeners and
 * the ready line show up; the ports come from the same text, and later searches read the file
 * afresh. On destruction the child is stopped first, then its exit status and log are checked, and
 * the file is removed last. Runs that are expected to end by themselves share the spawning but get
 * their arguments unchanged.
 */
#include "ServerProcess.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/SecretRegistry.h"
#include "support/SocketFd.h"

namespace zeltest {
namespace {

constexpr int kPollMs = 10;
constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
// Several loops on any machine, so that every test crosses strands and the
// session store's locks the way a multi-core server does.
constexpr const char* kServerThreads = "4";

// A file that cannot be opened reads as an empty string.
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
        // The port follows the last colon, so "[::1]:4000" gives 4000 despite the colons of the
        // address.
        ports.push_back(static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1))));
    }
    return ports;
}

// zel-server with args, stdin from /dev/null, stdout and stderr into outputPath.
std::unique_ptr<PeerProcess> Spawn(const std::vector<std::string>& args, const std::string& outputPath) {
    PeerProcess::Options options;
    options.argv.push_back(ZEL_SERVER_BINARY);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdoutPath = outputPath;
    options.stderrPath = outputPath;
    return std::make_unique<PeerProcess>(options);
}

std::string TempPath() {
    char path[] = "/tmp/zel-server-test-XXXXXX";
    // mkstemp replaces the Xs and creates the file, which keeps names of parallel runs apart; the
    // name is all that is needed, so the descriptor is closed.
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    return path;
}

std::vector<std::string> WithThreads(std::vector<std::string> args) {
    // A test that passes --threads itself keeps its own count.
    if (std::find(args.begin(), args.end(), "--threads") == args.end()) {
        args.insert(args.end(), {"--threads", kServerThreads});
    }
    return args;
}

size_t ExpectedListeners(const std::vector<std::string>& args) {
    size_t count = 0;
    for (const auto& arg : args) count += arg == "--listen" ? 1 : 0;
    return count;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args)
    : logPath_(TempPath()), process_(Spawn(WithThreads(args), logPath_)) {
    const size_t wanted = ExpectedListeners(args);
    // The wait also ends when the child exits, so a refused command line fails at once instead of
    // after ten seconds.
    for (int waited = 0; waited < kStartTimeoutMs && process_->Running(); waited += kPollMs) {
        std::vector<uint16_t> ports = ListeningPorts(Log());
        if (ports.size() >= wanted && Log().find(" ready: ") != std::string::npos) {
            ports_ = ports;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    // ports_ stays empty on this path, which is how Started() reports the failure.
    ADD_FAILURE() << "zel-server did not start; log:\n" << Log();
}

ServerProcess::~ServerProcess() {
    // Every run must end cleanly: exit 0 on SIGTERM and no sanitizer report.
    const int status = Stop();
    // kNotRunning here means that the test stopped the server itself, and the status went to that
    // call.
    if (status != kNotRunning) {
        EXPECT_EQ(status, 0) << "zel-server exit status";
    }
    const std::string log = Log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos);
    EXPECT_EQ(log.find("runtime error"), std::string::npos);
    SecretRegistry::ExpectNoneIn(log, "zel-server's log");
    if (::testing::Test::HasFailure()) std::cout << "---- zel-server log ----\n" << Log() << "------------------------\n";
    std::remove(logPath_.c_str());
}

std::string ServerProcess::Log() const { return ReadFile(logPath_); }

bool ServerProcess::WaitForLog(const std::string& text, int timeoutMs) const {
    // There is one look at the log even with a timeout of 0. The count covers the sleeps, not the
    // time spent reading.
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

void ServerProcess::Signal(int signal) { process_->Signal(signal); }

int ServerProcess::Stop() {
    if (stopped_ || !process_->Started()) return kNotRunning;
    // Set before the stop, so a second call reports kNotRunning instead of signalling again.
    stopped_ = true;
    return process_->Stop(kStopTimeoutMs) ? process_->ExitCode() : -1;
}

int RunServerToExit(const std::vector<std::string>& args, std::string& output, int timeoutMs) {
    const std::string path = TempPath();
    int status = -1;
    {
        // The process object ends with this block, before the output is read and the file removed.
        std::unique_ptr<PeerProcess> process = Spawn(args, path);
        if (process->WaitExit(timeoutMs)) status = process->ExitCode();
        else process->Signal(SIGKILL);
    }
    output = ReadFile(path);
    std::remove(path.c_str());
    return status;
}

}  // namespace zeltest
