/*
 * Runs microsocks or danted as a child process on a free loopback port for as long as the object
 * lives. The constructor makes a private folder and calls Start up to three times; each try picks
 * a port, builds the command line, spawns the process and leaves it to WaitServing to decide
 * whether that very process is serving. Configuration, log, pid and output files go into the
 * folder, so Log can read them after a failed start, and the destructor removes them once the
 * process has been stopped.
 */
#include "support/SocksServer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/LoopbackClient.h"
#include "support/SocketFd.h"

namespace zeltest {
namespace {

constexpr int kStartAttempts = 3;  // a free port can be taken by someone else before the server binds it
constexpr int kReadyTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 2000;
constexpr int kPollStepMs = 10;
// danted logs this once its listener is open.
constexpr const char* kDanteRunning = "running";

// danted: listen and connect on loopback, both SOCKS versions, no
// authentication, every loopback client.
void WriteDanteConfig(const std::string& path, const std::string& folder, uint16_t port) {
    std::ofstream out(path);
    out << "logoutput: " << folder << "/danted.log\n"
        << "internal: 127.0.0.1 port = " << port << "\n"
        << "external: 127.0.0.1\n"
        << "clientmethod: none\n"
        << "socksmethod: none\n"
        << "user.privileged: root\n"
        << "user.unprivileged: nobody\n"
        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
}

}  // namespace

std::string SocksServer::Binary(Kind kind) { return FindProgram(kind == Kind::kDante ? "danted" : "microsocks"); }

SocksServer::SocksServer(const Config& config) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zel-socks-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so the string has to be writable and names
    // the real folder only after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
        if (Start(config)) return;
    // The destructor does not run when a constructor throws, so the cleanup is done here, after
    // the log has been read from the folder.
    const std::string log = Log();
    process_.reset();
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("the SOCKS server did not start; its log:\n" + log);
}

SocksServer::~SocksServer() {
    if (process_) process_->Stop(kStopTimeoutMs);
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would end the test program.
    std::filesystem::remove_all(folder_, ignored);
}

bool SocksServer::Start(const Config& config) {
    // Chosen again on every attempt, because nothing holds the port between this call and the
    // server's own bind.
    port_ = FreeLoopbackPort();
    PeerProcess::Options options;
    if (config.kind == Kind::kDante) {
        const std::string configPath = folder_ + "/danted.conf";
        std::error_code ignored;
        // A "running" line left by an earlier attempt would satisfy WaitServing at once, even if
        // this danted failed to bind.
        std::filesystem::remove(folder_ + "/danted.log", ignored);
        WriteDanteConfig(configPath, folder_, port_);
        options.argv = {Binary(config.kind), "-f", configPath, "-p", folder_ + "/danted.pid"};
    } else {
        options.argv = {Binary(config.kind), "-i", "127.0.0.1", "-p", std::to_string(port_)};
        // Without a user neither option is passed, and a password alone is ignored.
        if (!config.user.empty()) options.argv.insert(options.argv.end(), {"-u", config.user, "-P", config.password});
    }
    options.stdoutPath = options.stderrPath = folder_ + "/output.txt";
    process_ = std::make_unique<PeerProcess>(options);
    if (WaitServing(config)) return true;
    process_->Stop(kStopTimeoutMs);
    return false;
}

// danted says when it runs. microsocks says nothing: it exits when its bind
// fails, so a listener that answers while it still runs is its own.
bool SocksServer::WaitServing(const Config& config) {
    if (config.kind == Kind::kDante) {
        return process_->WaitForFileText(folder_ + "/danted.log", kDanteRunning, kReadyTimeoutMs);
    }
    const int64_t deadline = MonotonicMs() + kReadyTimeoutMs;
    while (MonotonicMs() < deadline && process_->Running()) {
        // Each probe gets 100 ms. Running is asked again after an answer, since microsocks may
        // have exited while another process's listener answered.
        const bool answered = LoopbackClient().Connect(Ip(), port_, kPollStepMs * 10);
        if (answered && process_->Running()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
    return false;
}

std::string SocksServer::Log() const {
    return ReadTextFile(folder_ + "/output.txt") + ReadTextFile(folder_ + "/danted.log");
}

}  // namespace zeltest
