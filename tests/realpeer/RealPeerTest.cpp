/*
 * Starts real programs for a test and observes them through the files they write. SetUp makes a
 * temporary folder that holds logs, served files and downloads; the Start methods go through
 * Spawn, which records each process and its log names. Servers pick their own ports, and
 * AnnouncedPort polls the log until the number appears, so one program's port can be handed to the
 * next. TearDown stops the processes before it reads the logs, and removes the folder last.
 */
#include "RealPeerTest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/RequiredPeer.h"
#include "support/SecretRegistry.h"
#include "support/Sha256.h"
#include "support/SocketFd.h"

namespace zeltest {
namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kPollStepMs = 20;
constexpr size_t kLogTailBytes = 6000;
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kCurl = "/usr/bin/curl";
// A proxy the machine's environment names would take loopback traffic
// elsewhere: zel-forward and curl read these. A test that wants one passes
// it to the process it starts.
constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                           "http_proxy",  "HTTP_PROXY",  "no_proxy",  "NO_PROXY"};

}  // namespace

void RealPeerTest::SetUp() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    if (std::string(ZEL_SERVER_BIN).empty()) {
        ZEL_SKIP_FOR_MISSING_PEER("zel-server is not part of this build");
    }
    if (!IsExecutable(kPython)) {
        ZEL_SKIP_FOR_MISSING_PEER("/usr/bin/python3 is not installed (scripts/test installs it)");
    }
    // mkdtemp replaces the X characters in place, so pattern then holds the real name. folder_ is
    // set only on success, and TearDown removes nothing while it is empty.
    std::string pattern = (std::filesystem::temp_directory_path() / "zel-realpeer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
}

void RealPeerTest::TearDown() {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        (*it)->Stop();
    }
    processes_.clear();
    // Runs before the HasFailure check, so a secret found here also causes the logs to be printed.
    for (const std::string& log : logs_) SecretRegistry::ExpectNoneIn(Read(log), log);
    if (HasFailure()) {
        for (const std::string& log : logs_) {
            const std::string text = Read(log);
            std::cout << "---- " << log << " (last part)\n"
                      << (text.size() > kLogTailBytes ? text.substr(text.size() - kLogTailBytes) : text) << "\n";
        }
    }
    if (!folder_.empty()) {
        // With an error_code, remove_all reports a failed deletion there instead of throwing out
        // of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

void RealPeerTest::WriteFile(const std::string& name, const std::string& content, unsigned mode) const {
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the mode is set and before a process started next reads it.
    std::ofstream(Path(name), std::ios::binary) << content;
    ::chmod(Path(name).c_str(), mode);
}

// The returned reference stays valid until TearDown clears processes_: when the vector grows it
// moves the owning pointers, not the processes.
PeerProcess& RealPeerTest::Spawn(const std::vector<std::string>& argv, const std::string& out,
                                  const std::string& err, const std::vector<std::string>& env) {
    PeerProcess::Options options;
    options.argv = argv;
    options.stdoutPath = out.empty() ? "" : Path(out);
    options.stderrPath = err.empty() ? "" : Path(err);
    options.extraEnv = env;
    for (const std::string& log : {out, err}) {
        // A name used for both outputs, or by several processes, is listed once, so TearDown
        // checks and prints it once.
        if (!log.empty() && std::find(logs_.begin(), logs_.end(), log) == logs_.end()) {
            logs_.push_back(log);
        }
    }
    processes_.push_back(std::make_unique<PeerProcess>(options));
    return *processes_.back();
}

std::vector<std::string> RealPeerTest::DropAfter(uint64_t bytes) {
    return {"--fault-drop-after", std::to_string(bytes)};
}

uint16_t RealPeerTest::StartServer(const std::vector<std::string>& options, const std::string& log) {
    std::vector<std::string> argv{ZEL_SERVER_BIN, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), options.begin(), options.end());
    PeerProcess& server = Spawn(argv, "", log);
    const uint16_t port = AnnouncedPort(server, log, "listening on 127.0.0.1:", kStartTimeoutMs);
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. Callers
    // see the failure as port 0.
    EXPECT_NE(port, 0) << "zel-server did not start";
    return port;
}

uint16_t RealPeerTest::StartHttpServer(const std::string& folder) {
    // With -u Python does not buffer its output; otherwise the line with the port could stay
    // unwritten while the server runs.
    PeerProcess& http = Spawn({kPython, "-u", "-m", "http.server", "0", "--bind", kDestinationIp, "--directory",
                               folder},
                              "http.log", "http.err");
    const uint16_t port = AnnouncedPort(http, "http.log", std::string(kDestinationIp) + " port ", kStartTimeoutMs);
    EXPECT_NE(port, 0) << "http.server did not start";
    return port;
}

uint16_t RealPeerTest::StartForward(uint16_t serverPort, const std::vector<std::string>& options,
                                    const std::string& log, const std::vector<std::string>& env) {
    std::vector<std::string> argv{ZEL_FORWARD_BIN, "--server", "127.0.0.1:" + std::to_string(serverPort)};
    argv.insert(argv.end(), options.begin(), options.end());
    PeerProcess& forward = Spawn(argv, "", log, env);
    const uint16_t port = AnnouncedPort(forward, log, "listening on 127.0.0.1:", kStartTimeoutMs);
    EXPECT_NE(port, 0) << "zel-forward did not announce its listener";
    return port;
}

// Programs listen on a port the system chooses and name it: a port picked
// beforehand could be taken by a test running in parallel, whose listener
// would then answer in the program's place.
uint16_t RealPeerTest::AnnouncedPort(PeerProcess& process, const std::string& log, const std::string& marker,
                                     int timeoutMs) const {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    // A process that ends early stops the wait at once instead of using up the timeout.
    while (MonotonicMs() < deadline && process.Running()) {
        const std::string text = Read(log);
        const size_t at = text.find(marker);
        if (at != std::string::npos) {
            const size_t digits = at + marker.size();
            const size_t end = text.find_first_not_of("0123456789", digits);
            // The number counts only once a character follows it. If the log so far ends in "port
            // 401", the loop reads again rather than return 401 for a port that turns out to be
            // 40123.
            if (end != std::string::npos && end > digits) {
                return static_cast<uint16_t>(std::stoul(text.substr(digits, end - digits)));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
    return 0;
}

void RealPeerTest::UseCurlAndServedFolder() {
    if (!IsExecutable(kCurl)) {
        ZEL_SKIP_FOR_MISSING_PEER("curl is not installed (scripts/test installs it)");
    }
    std::filesystem::create_directory(Path("www"));
}

PeerProcess& RealPeerTest::StartCurl(uint16_t port, const std::string& urlPath, const std::string& outName) {
    // Without --fail, curl exits with 0 even on an HTTP error status, so a test must compare the
    // content as well. The downloaded file is not added to logs_; only curl's error output is.
    return Spawn({kCurl, "--silent", "--show-error", "--max-time", "120", "--output", Path(outName),
                  "http://127.0.0.1:" + std::to_string(port) + urlPath},
                 "", outName + ".curl.log");
}

// A file that does not exist yet reads as empty text, so the polling methods may start before a
// process has created its log.
std::string RealPeerTest::Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts lines, not occurrences: a line holding the fragment twice adds one.
size_t RealPeerTest::CountLines(const std::string& name, const std::string& fragment) const {
    std::istringstream lines(Read(name));
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return count;
}

bool RealPeerTest::WaitForText(const std::string& name, const std::string& fragment, int timeoutMs) const {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    // The text is looked for before the deadline is tested, so even a timeout of 0 gets one look.
    while (Read(name).find(fragment) == std::string::npos) {
        if (MonotonicMs() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
    return true;
}

std::string RealPeerTest::FileSha256(const std::string& name) const { return Sha256::Of(Read(name)); }

bool RealPeerTest::HavePythonIce() {
    // The import itself is the test: Python exits with a nonzero status when the module is
    // missing.
    return std::system("/usr/bin/python3 -c 'import Ice' >/dev/null 2>&1") == 0;
}

}  // namespace zeltest
