/*
 * Builds the namespaces, veth link and addresses by running the ip tool, one child process per
 * step, and switches single threads into a namespace. The constructor clears leftovers, creates
 * both namespaces and then configures the link, stopping at the first step that fails. Every step
 * goes through one helper that records the first failure as the reason. Only namespaces whose
 * creation succeeded are deleted at the end.
 */
#include "NetnsPair.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/PeerProcess.h"

namespace zeltest {
namespace {

constexpr const char* kPrefix = "zelnf";
constexpr const char* kNetnsDir = "/run/netns/";
constexpr int kIpTimeoutMs = 10000;
constexpr const char* kNetmask = "/24";

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// "zelnf<pid>-<n><s|c>": namespaces of a run whose process is gone.
void RemoveStaleNamespaces(const std::string& ip) {
    DIR* dir = ::opendir(kNetnsDir);
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(kPrefix, 0) != 0) continue;
        // atol stops at the dash, so "zelnf1234-0s" gives 1234. A name without digits gives 0 and
        // is left alone.
        const long pid = std::atol(name.c_str() + std::char_traits<char>::length(kPrefix));
        // Signal 0 only probes. ESRCH alone proves the process is gone; EPERM would mean it lives
        // under another user.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) {
        PeerProcess remove({{ip, "netns", "delete", name}, "", "", "/dev/null", {}});
        remove.WaitExit(kIpTimeoutMs);
    }
}

}  // namespace

NetnsPair::NetnsPair() {
    ip_ = FindProgram("ip");
    if (IpMissing()) {
        why_ = "iproute2's ip is not installed";
        return;
    }
    if (::geteuid() != 0) {
        why_ = "not root: creating network namespaces needs CAP_SYS_ADMIN";
        return;
    }
    RemoveStaleNamespaces(ip_);
    static std::atomic<int> counter{0};
    const std::string run = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    serverNs_ = kPrefix + run + "s";
    clientNs_ = kPrefix + run + "c";
    // Interface names hold at most 15 characters, hence the shorter prefix: a seven-digit pid, as
    // in "znf4194304-0s", takes 13 and leaves room for a three-digit counter.
    serverIf_ = "znf" + run + "s";
    const std::string clientIf = "znf" + run + "c";
    for (const std::string& ns : {serverNs_, clientNs_}) {
        if (!Ip({"netns", "add", ns})) return;
        created_.push_back(ns);
    }
    // Both ends are created directly inside their namespaces, so neither name appears on the host.
    // The chain stops at the first failure.
    ready_ = Ip({"link", "add", serverIf_, "netns", serverNs_, "type", "veth", "peer", "name", clientIf, "netns",
                 clientNs_}) &&
             Ip({"-n", serverNs_, "addr", "add", std::string(kServerIp) + kNetmask, "dev", serverIf_}) &&
             Ip({"-n", clientNs_, "addr", "add", std::string(kClientIp) + kNetmask, "dev", clientIf}) &&
             Ip({"-n", serverNs_, "link", "set", "lo", "up"}) && Ip({"-n", clientNs_, "link", "set", "lo", "up"}) &&
             Ip({"-n", serverNs_, "link", "set", serverIf_, "up"}) && Ip({"-n", clientNs_, "link", "set", clientIf, "up"});
}

NetnsPair::~NetnsPair() {
    for (const std::string& ns : created_) Ip({"netns", "delete", ns});
}

bool NetnsPair::SetLink(bool up) { return Ip({"-n", serverNs_, "link", "set", serverIf_, up ? "up" : "down"}); }

std::string NetnsPair::Sockets() {
    std::string server, client;
    Ip({"netns", "exec", serverNs_, "ss", "-tino"}, &server);
    Ip({"netns", "exec", clientNs_, "ss", "-tino"}, &client);
    return "server side:\n" + server + "client side:\n" + client;
}

bool NetnsPair::Ip(const std::vector<std::string>& args, std::string* output) {
    // Both output streams go to one temporary file, so an error message can be read back after the
    // process ends.
    char path[] = "/tmp/zel-netfault-ip-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    PeerProcess::Options options;
    options.argv = {ip_};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdoutPath = path;
    options.stderrPath = path;
    bool ok = false;
    {
        PeerProcess ip(options);
        ok = ip.WaitExit(kIpTimeoutMs) && ip.ExitCode() == 0;
    }
    if (output != nullptr) *output = ReadFile(path);
    // Only the first failure is kept; later ones, such as those during cleanup, do not replace it.
    if (!ok && why_.empty()) {
        why_ = "ip";
        for (const std::string& arg : args) why_ += " " + arg;
        why_ += ": " + ReadFile(path);
    }
    ::unlink(path);
    return ok;
}

NetnsPair::Scope::Scope(const std::string& ns) {
    // setns moves only the calling thread, so the way back is taken from thread-self; /proc/self
    // would name the main thread's namespace.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open((kNetnsDir + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
}

NetnsPair::Scope::~Scope() {
    // Must run on the thread that constructed the scope, or another thread is moved instead.
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
}

}  // namespace zeltest
