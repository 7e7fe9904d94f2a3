#include "support/Tinyproxy.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/SocketFd.h"

namespace zeltest {

namespace {

constexpr int kStartAttempts = 3;  // a free port can be taken by someone else before tinyproxy binds it
constexpr int kReadyTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 2000;
// Logged once its listener is open.
constexpr const char* kListeningLine = "Starting main loop. Accepting connections.";

}  // namespace

std::string Tinyproxy::Binary() { return FindProgram("tinyproxy"); }

Tinyproxy::Tinyproxy(const Config& config) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zel-tinyproxy-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
        if (Start(config)) return;
    std::string log = Log();
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("tinyproxy did not start; its log:\n" + log);
}

Tinyproxy::~Tinyproxy() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool Tinyproxy::Start(const Config& config) {
    port_ = FreeLoopbackPort();
    // tinyproxy creates its log file exclusively; a failed attempt leaves one.
    std::error_code ignored;
    std::filesystem::remove(folder_ + "/tinyproxy.log", ignored);
    const std::string configPath = folder_ + "/tinyproxy.conf";
    {
        std::ofstream out(configPath);
        out << "Port " << port_ << "\n"
            << "Listen 127.0.0.1\n"
            << "Timeout 30\n"
            << "MaxClients 20\n"
            << "LogFile \"" << folder_ << "/tinyproxy.log\"\n"
            << "LogLevel Info\n"
            << "Allow 127.0.0.1\n"
            << "BasicAuth " << config.user << " " << config.password << "\n";
        for (uint16_t port : config.connectPorts) out << "ConnectPort " << port << "\n";
    }
    PeerProcess::Options options;
    options.argv = {Binary(), "-d", "-c", configPath};
    options.stdoutPath = options.stderrPath = folder_ + "/output.txt";
    process_ = std::make_unique<PeerProcess>(options);
    // Its own line, not a probe connection: should another process have
    // taken the port first, tinyproxy exits, and a probe would have been
    // answered by that process's listener.
    if (process_->WaitForFileText(folder_ + "/tinyproxy.log", kListeningLine, kReadyTimeoutMs)) return true;
    Stop();
    return false;
}

bool Tinyproxy::Running() { return process_ && process_->Running(); }

void Tinyproxy::Stop() {
    if (process_) process_->Stop(kStopTimeoutMs);
}

std::string Tinyproxy::Log() const {
    return ReadTextFile(folder_ + "/tinyproxy.log") + ReadTextFile(folder_ + "/output.txt");
}

}  // namespace zeltest
