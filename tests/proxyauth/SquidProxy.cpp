/*
 * Runs one squid process for a test, with its files in a temporary folder of its own. The
 * constructor makes the folder, settles which user owns it, writes the test's files and then calls
 * Start up to three times; each call picks a port, rewrites squid.conf and waits for the listening
 * line in cache.log. The log readers and the tunnel count read files in that folder, so they have
 * something to read only while the object lives. Destruction stops the process first and removes
 * the folder afterwards.
 */
#include "SquidProxy.h"

#include <crypt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/SocketFd.h"

namespace zeltest {

namespace {

constexpr int kStartAttempts = 3;  // a free port can be taken by someone else before squid binds it
constexpr int kReadyTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 3000;
constexpr const char* kHelperFolder = "/usr/lib/squid/";
// Debian's cache_effective_user.
constexpr const char* kSquidUser = "proxy";
// Logged once its listener is open.
constexpr const char* kListeningLine = "Accepting HTTP Socket connections at";
constexpr const char* kDirMark = "{dir}";


std::string WithFolder(std::string text, const std::string& folder) {
    const std::string mark = kDirMark;
    // The search resumes behind the inserted path, so a folder name holding the mark could not
    // loop. With folder "/tmp/x", "{dir}/htpasswd" becomes "/tmp/x/htpasswd" and the search goes
    // on at index 6.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + folder.size()))
        text.replace(at, mark.size(), folder);
    return text;
}

}  // namespace

std::string SquidProxy::Binary() { return FindProgram("squid"); }

std::string SquidProxy::Helper(const std::string& name) { return kHelperFolder + name; }

std::string SquidProxy::HtpasswdLine(const std::string& user, const std::string& password) {
    // crypt_r needs this zeroed before its first use, and the hash it returns points into it, so
    // the line is built before data goes out of scope.
    crypt_data data{};
    const char* hash = ::crypt_r(password.c_str(), "$1$zelsalt$", &data);
    // A failure shows either as null or as a string starting with '*', depending on the library.
    if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt_r refused MD5-crypt");
    return user + ":" + hash + "\n";
}

SquidProxy::SquidProxy(const Config& config) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zel-squid-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable buffer.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    // Only root can give files away. Otherwise both ids stay -1, which chown reads as "leave
    // unchanged", so the same calls serve both cases.
    if (::geteuid() == 0) {
        if (const passwd* user = ::getpwnam(kSquidUser)) {
            uid_ = user->pw_uid;
            gid_ = user->pw_gid;
        }
    }
    // Its logs are written as its own user, into this folder.
    if (::chown(folder_.c_str(), uid_, gid_) != 0 || ::chmod(folder_.c_str(), 0700) != 0) {
        // A constructor that throws gets no destructor call, so the folder is removed here.
        std::filesystem::remove_all(folder_);
        throw std::runtime_error("cannot hand the squid folder to its user");
    }
    for (const auto& [name, content] : config.files) WriteOwned(name, content, 0600);
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
        if (Start(config)) return;
    // Read before the folder goes, since the logs are in it.
    std::string log = Log();
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("squid did not start; its log:\n" + log);
}

SquidProxy::~SquidProxy() {
    // process_ would be destroyed only after this body, when the folder is already gone, so squid
    // is stopped explicitly.
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void SquidProxy::WriteOwned(const std::string& name, const std::string& content, unsigned mode) const {
    const std::string path = folder_ + "/" + name;
    {
        // The inner block closes the stream, which flushes the content before the handover and
        // before squid can read the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    if (::chown(path.c_str(), uid_, gid_) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot hand " + path + " to squid's user");
}

bool SquidProxy::Start(const Config& config) {
    port_ = FreeLoopbackPort();
    std::error_code ignored;
    // A listening line left by an earlier attempt would pass for this one's.
    std::filesystem::remove(folder_ + "/cache.log", ignored);
    std::ostringstream conf;
    conf << "http_port 127.0.0.1:" << port_ << "\n"
         << "visible_hostname zel-test-squid\n"
         << "pid_filename " << folder_ << "/squid.pid\n"
         << "cache_log " << folder_ << "/cache.log\n"
         << "access_log stdio:" << folder_ << "/access.log\n"
         << "cache_store_log none\n"
         << "coredump_dir " << folder_ << "\n"
         << "cache deny all\n"
         << "cache_mem 4 MB\n"
         << "pinger_enable off\n"
         << "dns_nameservers 127.0.0.1\n"
         << "shutdown_lifetime 0 seconds\n"
         << "logfile_rotate 0\n"
         << WithFolder(config.fragment, folder_) << "\n"
         << "acl loopback src 127.0.0.0/8\n";
    // Rules are tried in order and the first match decides: strangers are refused before squid
    // asks anyone for credentials. The fragment stands earlier because a proxy_auth acl needs its
    // auth_param schemes defined.
    if (config.requireAuth) {
        conf << "acl authenticated proxy_auth REQUIRED\n"
             << "http_access deny !loopback\n"
             << "http_access allow authenticated\n";
    } else {
        conf << "http_access allow loopback\n";
    }
    conf << "http_access deny all\n";
    WriteOwned("squid.conf", conf.str(), 0600);

    PeerProcess::Options options;
    options.argv = {Binary(), "-N", "-f", folder_ + "/squid.conf"};
    options.stdoutPath = options.stderrPath = folder_ + "/output.txt";
    options.extraEnv = config.env;
    process_ = std::make_unique<PeerProcess>(options);
    // Its own line, not a probe connection: should another process have
    // taken the port first, squid exits, and a probe would have been
    // answered by that process's listener.
    if (process_->WaitForFileText(folder_ + "/cache.log", kListeningLine, kReadyTimeoutMs)) return true;
    // A squid that is merely late must not go on writing into the folder the next attempt uses.
    Stop();
    return false;
}

bool SquidProxy::Running() { return process_ && process_->Running(); }

void SquidProxy::Stop() {
    if (process_) process_->Stop(kStopTimeoutMs);
}

std::string SquidProxy::Log() const {
    return ReadTextFile(folder_ + "/cache.log") + AccessLog() + ReadTextFile(folder_ + "/output.txt");
}

std::string SquidProxy::AccessLog() const { return ReadTextFile(folder_ + "/access.log"); }

size_t SquidProxy::TunnelsLogged(const std::string& target, const std::string& user) const {
    // The spaces delimit whole fields: a search for port 80 does not count a tunnel to port 8080,
    // nor user "ann" one of "anna".
    const std::string entry = " CONNECT " + target + " " + user + " ";
    const std::string log = AccessLog();
    size_t count = 0;
    for (size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) ++count;
    return count;
}

}  // namespace zeltest
