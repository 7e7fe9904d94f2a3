/*
 * Surrounds each load case with a destination, a server process and the client library, and checks
 * that everything opened is given back. SetUp takes descriptor baselines before the library
 * starts, and a sampler thread tracks the peaks while the case runs. ExpectAllSessionsEnded polls
 * logs, counters and /proc until they match those baselines. TearDown cleans the library first,
 * then prints the figures and drops the server and the destination.
 */
#include "LoadHarness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "platform/TimeSeam.h"
#include "support/SocketFd.h"

namespace zeltest {
namespace {

constexpr size_t kDefaultSessions = 2000;
constexpr size_t kDefaultSequential = 10000;
constexpr uint64_t kDefaultBytes = 32 * 1024;
constexpr size_t kDefaultFloods = 4;
constexpr size_t kFdsPerSession = 4;
constexpr size_t kFdMargin = 1024;
constexpr int kSampleMs = 50;
constexpr int kStatsWaitMs = 5000;
constexpr const char* kStatsMark = "stats: ";
// Compared as a prefix, so whatever follows on the server's line does not matter.
constexpr const char* kServerIdle = "stats: sessions active 0 (detached 0)";

// Unset or empty falls back silently. Zero or trailing text, such as "32k", also falls back but
// marks the test as failed.
uint64_t SizeFromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* rest = nullptr;
    const unsigned long long value = std::strtoull(text, &rest, 10);
    if (*rest != '\0' || value == 0) {
        ADD_FAILURE() << name << "=" << text << " is not a positive number; using " << fallback;
        return fallback;
    }
    return value;
}

std::string LastLineWith(const std::string& log, const std::string& mark) {
    const size_t at = log.rfind(mark);
    if (at == std::string::npos) return "";
    // If the last line has no newline yet, find gives npos and substr takes the rest of the log.
    return log.substr(at, log.find('\n', at) - at);
}

}  // namespace

LoadSizes LoadSizes::FromEnvironment() {
    LoadSizes sizes;
    sizes.sessions = SizeFromEnvironment("ZEL_LOAD_SESSIONS", kDefaultSessions);
    sizes.sequential = SizeFromEnvironment("ZEL_LOAD_SEQUENTIAL", kDefaultSequential);
    sizes.bytes = SizeFromEnvironment("ZEL_LOAD_BYTES", kDefaultBytes);
    sizes.floods = SizeFromEnvironment("ZEL_LOAD_FLOODS", kDefaultFloods);
    return sizes;
}

// Floods count twice, once per direction. With the defaults this is (2000 + 2 * 4) * 4 + 1024 =
// 9056.
size_t LoadSizes::DescriptorsNeeded() const { return (sessions + 2 * floods) * kFdsPerSession + kFdMargin; }

size_t CountFds(pid_t pid) {
    // One listing of this process at a time: each holds a descriptor of its own.
    static std::mutex listing;
    std::lock_guard<std::mutex> lock(listing);
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(folder);
    // The descriptor of the listing itself.
    return pid == ::getpid() ? count - 1 : count;
}

uint64_t StatusKb(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The colon keeps a field from matching a longer name that starts with it. For "VmHWM:   5120
    // kB", strtoull skips the blanks and stops at the unit, giving 5120.
    const std::string wanted = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, wanted.size(), wanted) == 0) return std::strtoull(line.c_str() + wanted.size(), nullptr, 10);
    }
    return 0;
}

std::string RaiseFdLimit(size_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit(RLIMIT_NOFILE) failed";
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        std::ostringstream why;
        why << "RLIMIT_NOFILE hard limit " << limit.rlim_max << " is below the " << needed
            << " descriptors these load sizes need; raise it (ulimit -Hn) or lower ZEL_LOAD_SESSIONS";
        return why.str();
    }
    // Takes the whole hard limit, not just needed; a child process started afterwards inherits it.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit(RLIMIT_NOFILE) failed";
    return "";
}

// pred is tested before the deadline, so it runs at least once even with a timeout of 0. Its own
// running time can push the return past timeoutMs.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs, int stepMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (!pred()) {
        if (MonotonicMs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

// A failed ASSERT leaves SetUp at once, but gtest still calls TearDown, which must therefore cope
// with members not yet set.
void LoadTest::SetUp() {
    sizes = LoadSizes::FromEnvironment();
    const std::string limitProblem = RaiseFdLimit(sizes.DescriptorsNeeded());
    ASSERT_TRUE(limitProblem.empty()) << limitProblem;
    using Behaviour = LoadDestination::Behaviour;
    // The order must match the Listener enum, whose values OpenChannel passes as indexes to Port.
    destination = std::make_unique<LoadDestination>(std::vector<Behaviour>{
        Behaviour::kEcho, Behaviour::kEcho, Behaviour::kEcho, Behaviour::kFlood, Behaviour::kSink});
    // A short resume window: sessions cut by ZELClientClean end soon.
    server = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--listen", "127.0.0.1:0", "--allow", std::string(LoadDestination::kIp) + "/32", "--resume-window", "1"});
    ASSERT_TRUE(server->Started());
    // Both baselines are taken with the destination's listeners and the server already up, so
    // these are included and do not look like leaks later.
    serverStartFds = CountFds(server->Pid());
    startFds = CountFds(::getpid());
    StartSampling();
    ZELClientSetTunnelServerIP("127.0.0.1");
    // The server listens on port 0, so its real port is known only once it has started.
    ZELClientSetTunnelParams("zelport=" + std::to_string(server->Port()));
    ASSERT_TRUE(ZELClientInit(&logger));
    ASSERT_TRUE(ZELClientStart());
    // Library running, no channel open yet: the count to return to once all channels are gone.
    initFds = CountFds(::getpid());
    startMs_ = MonotonicMs();
}

void LoadTest::TearDown() {
    // startMs_ is still 0 when SetUp stopped early.
    wallMs_ = startMs_ ? MonotonicMs() - startMs_ : 0;
    ZELClientClean();
    ZELClientSetLogger(nullptr);
    ZELClientSetTunnelServerIP("");
    ZELClientSetTunnelParams("");
    // Undoes a clock speed set by the case, so that it does not carry over into the next one.
    zel::TimeSeam::Reset();
    if (startFds != 0) {
        EXPECT_TRUE(WaitUntil([&] { return CountFds(::getpid()) == startFds; }, kSettleMs))
            << "descriptors after ZELClientClean: " << CountFds(::getpid()) << ", before ZELClientInit: " << startFds;
    }
    StopSampling();
    // Must be read before server.reset(), as the /proc entry goes away with the process.
    if (server && server->Started()) serverPeakRssKb_ = StatusKb(server->Pid(), "VmHWM");
    PrintFigures();
    server.reset();
    destination.reset();
}

uint16_t LoadTest::OpenChannel(Listener listener, ZELProxyChannelType type) {
    sockaddr_storage destinationAddress{}, local{};
    MakeAddress(LoadDestination::kIp, destination->Port(listener), destinationAddress);
    // A refused channel is recorded as a non-fatal failure, and the port is returned all the same.
    EXPECT_TRUE(ZELClientInitProxyChannel(destinationAddress, local, type));
    return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
}

// Counts log texts of the form "session(7) destroy". The size test comes first because the
// subtraction after it would wrap around for a text shorter than the suffix.
size_t LoadTest::SessionsDestroyed() const {
    size_t count = 0;
    const std::string prefix = "session(", suffix = ") destroy";
    for (const std::string& text : logger.Texts()) {
        count += text.compare(0, prefix.size(), prefix) == 0 && text.size() > suffix.size() &&
                         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0
                     ? 1
                     : 0;
    }
    return count;
}

// SIGUSR1 makes the server log its counters. Waiting for the number of such lines to grow keeps an
// earlier report from being taken for the answer.
bool LoadTest::ServerIdle() {
    const size_t before = server->CountInLog(kStatsMark);
    server->Signal(SIGUSR1);
    if (!WaitUntil([&] { return server->CountInLog(kStatsMark) > before; }, kStatsWaitMs, 20)) return false;
    return LastLineWith(server->Log(), kStatsMark).rfind(kServerIdle, 0) == 0;
}

// The counts must match exactly, so surplus sessions fail too. Descriptors are compared last,
// since they come back as sessions end. EXPECT lets every check report, each with its own
// kSettleMs.
void LoadTest::ExpectAllSessionsEnded(size_t accepted, size_t processFds) {
    EXPECT_TRUE(WaitUntil([&] { return logger.CountContaining("accept new session") == accepted; }, kSettleMs, 50))
        << logger.CountContaining("accept new session") << " sessions accepted, " << accepted << " expected";
    EXPECT_TRUE(WaitUntil([&] { return SessionsDestroyed() == accepted; }, kSettleMs, 50))
        << SessionsDestroyed() << " of " << accepted << " sessions ended";
    EXPECT_TRUE(WaitUntil([] { return ZELClientGetDetectSessionNum() == 0; }, kSettleMs))
        << ZELClientGetDetectSessionNum() << " detection sessions left";
    EXPECT_TRUE(WaitUntil([&] { return destination->OpenConnections() == 0; }, kSettleMs))
        << destination->OpenConnections() << " destination connections left open";
    // Polled more slowly than the others, because each try signals the server and adds a line to
    // its log.
    EXPECT_TRUE(WaitUntil([&] { return ServerIdle(); }, kSettleMs, 100))
        << "server: " << LastLineWith(server->Log(), kStatsMark);
    EXPECT_TRUE(WaitUntil([&] { return CountFds(server->Pid()) == serverStartFds; }, kSettleMs))
        << "server descriptors: " << CountFds(server->Pid()) << ", at its start: " << serverStartFds;
    EXPECT_TRUE(WaitUntil([&] { return CountFds(::getpid()) == processFds; }, kSettleMs))
        << "descriptors: " << CountFds(::getpid()) << ", before the sessions: " << processFds;
}

void LoadTest::StartSampling() {
    sampling_ = true;
    const pid_t serverPid = server->Pid();
    sampler_ = std::thread([this, serverPid] {
        while (sampling_) {
            // This thread alone writes the peaks, so a separate load and store are enough. A peak
            // shorter than kSampleMs can be missed.
            peakFds_ = std::max(peakFds_.load(), CountFds(::getpid()));
            peakServerFds_ = std::max(peakServerFds_.load(), CountFds(serverPid));
            std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
        }
    });
}

void LoadTest::StopSampling() {
    sampling_ = false;
    // Not joinable when SetUp failed before StartSampling.
    if (sampler_.joinable()) sampler_.join();
}

// VmHWM covers the whole life of the process, so this process's peak RSS includes cases run
// earlier in it.
void LoadTest::PrintFigures() {
    std::ostringstream line;
    line << "sessions " << figureSessions_ << ", bytes " << figureBytes_ << ", wall " << wallMs_ << " ms, peak fds "
         << peakFds_ << " (server " << peakServerFds_ << "), peak RSS " << StatusKb(::getpid(), "VmHWM")
         << " kB (server " << serverPeakRssKb_ << " kB)";
    std::cout << "[load figures] " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << ": "
              << line.str() << std::endl;
    RecordProperty("load_figures", line.str());
}

}  // namespace zeltest
