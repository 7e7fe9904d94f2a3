/*
 * Runs a throwaway Kerberos realm for tests: configuration files, database, keys and a KDC on a
 * loopback port, all in one temporary folder. The constructor sets the environment first, because
 * the tools it starts find their configuration through it, then writes the files, creates the
 * database once and starts the KDC. The methods share fixed file names inside the folder, and Log
 * reads the output files back from there. A failure once the folder exists is thrown again with
 * that log attached, after the folder has been removed.
 */
#include "KerberosRealm.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "support/SocketFd.h"

namespace zeltest {
namespace {

constexpr int kStartAttempts = 3;  // a free port can be taken by someone else before the KDC binds it
constexpr int kToolTimeoutMs = 10000;
constexpr int kReadyTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 2000;
// Written as hex, so a secret is 24 characters long.
constexpr size_t kSecretBytes = 12;
// Logged once its sockets are open.
constexpr const char* kReadyLine = "commencing operation";
// MissingTool reports the first one not found, in this order.
constexpr const char* kTools[] = {"kdb5_util", "kadmin.local", "krb5kdc", "kinit"};

// Readable by all: configuration only, no secret.
void WritePublicFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Closing flushes the stream, so a write that fails late, as on a full disk, is seen by the
    // check below.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    // Set explicitly because the umask may have removed the read bits for group and others when
    // the file was created.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

void WritePrivateFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    // The mode is narrowed while the file is still empty. If the text were written first, the
    // umask would decide who could read it in the meantime.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string RandomSecret() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device random;
    std::string secret;
    for (size_t i = 0; i < kSecretBytes; ++i) {
        // Each byte gives two digits, high half first: 0xA7 becomes "a7". Having only hex digits,
        // the secret needs no quoting inside a kadmin.local command string.
        const unsigned byte = random() & 0xFF;
        secret += kDigits[byte >> 4];
        secret += kDigits[byte & 0xF];
    }
    return secret;
}

}  // namespace

std::string KerberosRealm::MissingTool() {
    for (const char* tool : kTools)
        if (FindProgram(tool).empty()) return tool;
    return {};
}

KerberosRealm::KerberosRealm() : KerberosRealm(Config()) {}

KerberosRealm::KerberosRealm(const Config& config) : config_(config), password_(RandomSecret()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zel-krb5-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer. A failure here is thrown before the try block, when there is no folder to remove.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    try {
        // An acceptor running as another user (squid's helper) reads the
        // configuration files; the keys, database and ticket cache stay private.
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
        // These must be set before the first tool runs, or the tools would use the machine's own
        // Kerberos configuration and caches.
        environment_.Set("KRB5_CONFIG", ConfigPath());
        environment_.Set("KRB5_KDC_PROFILE", folder_ + "/kdc.conf");
        environment_.Set("KRB5CCNAME", TicketCache());
        environment_.Set("KRB5_KTNAME", "FILE:" + KeytabPath());
        // Acceptors in the test keep no replay cache in the machine's /var/tmp.
        environment_.Set("KRB5RCACHETYPE", "none");
        // Kerberos is SPNEGO's only mechanism here, whatever modules the
        // machine has in /etc/gss/mech.d (gss-ntlmssp would offer NTLM).
        WritePublicFile(MechanismsPath(), "");
        environment_.Set("GSS_MECH_CONFIG", MechanismsPath());
        // Each attempt picks a new port and writes both configuration files again. The database
        // does not depend on the port and is created once, but only after WriteConfig, since the
        // tools read its location from kdc.conf.
        for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
            WriteConfig(FreeLoopbackPort());
            if (attempt == 0) CreateDatabase();
            if (StartKdc()) return;
        }
        throw std::runtime_error("krb5kdc did not start");
    } catch (const std::exception& failure) {
        // The destructor does not run when a constructor throws, so the cleanup is done here;
        // members such as environment_ are still destroyed. The log has to be read first, as it
        // lies in the folder that is about to go.
        const std::string log = Log();
        kdc_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw std::runtime_error(std::string(failure.what()) + "; the realm's log:\n" + log);
    }
}

KerberosRealm::~KerberosRealm() {
    // The KDC is stopped before the folder with its database and log is removed. The error_code
    // form of remove_all keeps a file system error from being thrown out of the destructor.
    if (kdc_) kdc_->Stop(kStopTimeoutMs);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void KerberosRealm::WriteConfig(uint16_t port) {
    const std::string kdc = "127.0.0.1:" + std::to_string(port);
    // TCP only (udp_preference_limit 1), so the one free TCP port is all
    // the KDC needs; no DNS for realms, KDCs or service host names.
    WritePublicFile(ConfigPath(), "[libdefaults]\n"
                            " default_realm = " + config_.realm + "\n"
                            " dns_lookup_kdc = false\n"
                            " dns_lookup_realm = false\n"
                            " dns_canonicalize_hostname = false\n"
                            " rdns = false\n"
                            " udp_preference_limit = 1\n"
                            "[realms]\n " + config_.realm + " = {\n  kdc = " + kdc + "\n }\n");
    // The empty port and listen values switch off the default listeners, leaving only the TCP
    // address in kdc_tcp_listen. The log path must stay the one StartKdc waits on.
    WritePublicFile(folder_ + "/kdc.conf", "[kdcdefaults]\n"
                                     " kdc_ports = \"\"\n"
                                     " kdc_tcp_ports = \"\"\n"
                                     "[realms]\n " + config_.realm + " = {\n"
                                     "  database_name = " + folder_ + "/principal\n"
                                     "  key_stash_file = " + folder_ + "/stash\n"
                                     "  acl_file = " + folder_ + "/kadm5.acl\n"
                                     "  kdc_listen = \"\"\n"
                                     "  kdc_tcp_listen = " + kdc + "\n"
                                     " }\n"
                                     "[logging]\n kdc = FILE:" + folder_ + "/kdc.log\n");
}

void KerberosRealm::CreateDatabase() {
    // The -s option stashes the master key in a file, so krb5kdc can open the database without
    // asking for the password. That password is therefore not kept.
    RunTool({"kdb5_util", "create", "-r", config_.realm, "-s", "-P", RandomSecret()});
    RunTool({"kadmin.local", "-r", config_.realm, "-q",
             "addprinc +requires_preauth -pw " + password_ + " " + config_.user});
    for (const std::string& host : config_.serviceHosts) {
        // The principal must exist before ktadd, which gives it a new random key and writes that
        // key to the keytab. All hosts share one keytab.
        RunTool({"kadmin.local", "-r", config_.realm, "-q", "addprinc -randkey " + ServicePrincipal(host)});
        RunTool({"kadmin.local", "-r", config_.realm, "-q", "ktadd -k " + KeytabPath() + " " + ServicePrincipal(host)});
    }
}

bool KerberosRealm::StartKdc() {
    // Stops the KDC of an earlier attempt. The old log is removed as well, since a ready line left
    // in it would pass for the new process being up.
    if (kdc_) kdc_->Stop(kStopTimeoutMs);
    const std::string logPath = folder_ + "/kdc.log";
    std::error_code ignored;
    std::filesystem::remove(logPath, ignored);
    PeerProcess::Options options;
    // With -n the KDC stays in the foreground, so the process started here is the KDC itself and
    // Pid and Stop act on it.
    options.argv = {FindProgram("krb5kdc"), "-n", "-r", config_.realm};
    options.stdoutPath = options.stderrPath = folder_ + "/krb5kdc.out";
    kdc_ = std::make_unique<PeerProcess>(options);
    // A timeout returns false rather than throwing, which lets the constructor try another port.
    if (kdc_->WaitForFileText(logPath, kReadyLine, kReadyTimeoutMs)) return true;
    kdc_->Stop(kStopTimeoutMs);
    return false;
}

void KerberosRealm::RunTool(const std::vector<std::string>& argv, const std::string& stdinPath) {
    PeerProcess::Options options;
    options.argv = argv;
    // Only the copy gets the full path; the short name in argv[0] is kept for the error message.
    options.argv[0] = FindProgram(argv[0]);
    options.stdinPath = stdinPath;
    options.stdoutPath = options.stderrPath = folder_ + "/tool.out";
    PeerProcess tool(options);
    const bool ended = tool.WaitExit(kToolTimeoutMs);
    // The output names the command, never its secrets: those are in argv only.
    if (!ended || tool.ExitCode() != 0)
        throw std::runtime_error(argv[0] + (ended ? " failed, exit " + std::to_string(tool.ExitCode()) : " hung") +
                                 ":\n" + ReadTextFile(folder_ + "/tool.out"));
}

void KerberosRealm::Kinit() {
    const std::string passwordPath = folder_ + "/kinit.in";
    // kinit reads the password as one line from standard input, hence the newline. The file is
    // removed on both the normal and the failing path.
    WritePrivateFile(passwordPath, password_ + "\n");
    try {
        RunTool({"kinit", "-c", TicketCache(), UserPrincipal()}, passwordPath);
    } catch (...) {
        std::filesystem::remove(passwordPath);
        throw;
    }
    std::filesystem::remove(passwordPath);
}

std::string KerberosRealm::Log() const {
    return ReadTextFile(folder_ + "/kdc.log") + ReadTextFile(folder_ + "/krb5kdc.out") + ReadTextFile(folder_ + "/tool.out");
}

}  // namespace zeltest
