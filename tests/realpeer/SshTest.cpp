// Debian's ssh client through zel-forward --stdio (as ProxyCommand) and
// zel-server to an sshd of the test's own on 127.0.0.2: files both ways
// with their SHA-256 checked, and a command that prints nothing for longer
// than a short idle limit. zel-forward switches the library's idle rule off
// for --stdio, so that session finishes; with --idle-limit 3 the same
// command is cut and zel-forward's log says why.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RealPeerTest.h"
#include "support/Payload.h"
#include "support/RequiredPeer.h"
#include "support/Sha256.h"
#include "support/SocketFd.h"

namespace zeltest {
namespace {

constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
// sshd checks that its privilege separation directory exists when run as root.
constexpr const char* kPrivsepDir = "/run/sshd";
constexpr const char* kHostAlias = "zelhost";
constexpr int kStartTimeoutMs = 10000;
constexpr int kSshTimeoutMs = 60000;
constexpr int kSshdStartTries = 3;
constexpr size_t kTransferBytes = 4u << 20;
// Longer than the short limit plus the channel's 5-second tick, with room
// for a late tick on a loaded machine.
constexpr int kSilentSeconds = 12;
constexpr int kShortIdleLimitSeconds = 3;

// A port on 127.0.0.2 that was free a moment ago (sshd takes its port from
// its configuration; a lost race is retried).
uint16_t FreeDestinationPort() {
    SocketFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_storage address;
    const socklen_t length = MakeAddress("127.0.0.2", 0, address);
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return 0;
    return LocalPort(fd.Get());
}

std::string UserName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

class SshTest : public RealPeerTest {
protected:
    void SetUp() override {
        RealPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* program : {kSsh, kSshd, kSshKeygen}) {
            if (!IsExecutable(program)) {
                ZEL_SKIP_FOR_MISSING_PEER(program << " is not installed (scripts/test installs it)");
            }
        }
        if (::geteuid() == 0) {
            std::error_code ignored;
            std::filesystem::create_directory(kPrivsepDir, ignored);
            ::chmod(kPrivsepDir, 0755);
        }
        ASSERT_TRUE(MakeKey("host_key"));
        ASSERT_TRUE(MakeKey("client_key"));
        WriteFile("authorized_keys", Read("client_key.pub"));
        WriteFile("known_hosts", std::string(kHostAlias) + " " + Read("host_key.pub"));
        sshdPort = StartSshd();
        ASSERT_NE(sshdPort, 0) << "sshd did not start";
        serverPort = StartServer({"--allow", "127.0.0.0/8"});
        ASSERT_NE(serverPort, 0);
    }

    bool MakeKey(const std::string& name) {
        PeerProcess& keygen =
            Spawn({kSshKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "zel-test", "-f", Path(name)}, "", "keygen.log");
        return keygen.WaitExit(kStartTimeoutMs) && keygen.ExitCode() == 0;
    }

    // sshd in the foreground (-D), logging to stderr (-e), with a
    // configuration of its own; its port, 0 when it never listened.
    uint16_t StartSshd() {
        for (int attempt = 0; attempt < kSshdStartTries; ++attempt) {
            const uint16_t port = FreeDestinationPort();
            const std::string config = "sshd" + std::to_string(attempt) + ".conf";
            const std::string log = "sshd" + std::to_string(attempt) + ".log";
            WriteFile(config, "Port " + std::to_string(port) + "\nListenAddress 127.0.0.2\nHostKey " +
                                  Path("host_key") + "\nAuthorizedKeysFile " + Path("authorized_keys") +
                                  "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                  "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                  "ClientAliveInterval 0\n");
            PeerProcess& sshd = Spawn({kSshd, "-D", "-e", "-f", Path(config)}, "", log);
            const std::string listening = "Server listening on 127.0.0.2 port " + std::to_string(port) + ".";
            const int64_t deadline = MonotonicMs() + kStartTimeoutMs;
            while (sshd.Running() && MonotonicMs() < deadline && !WaitForText(log, listening, 50)) {
            }
            if (sshd.Running() && Read(log).find(listening) != std::string::npos) return port;
            sshd.Stop();
        }
        return 0;
    }

    // ssh through zel-forward --stdio with the extra forward options; stdin
    // from the named file ("" for none), stdout to out. zel-forward writes
    // its pid and its log next to them, so the test can stop it by its pid.
    PeerProcess& StartSsh(const std::string& name, const std::vector<std::string>& forwardOptions,
                          const std::string& command, const std::string& stdinName = "") {
        std::string forward = std::string(ZEL_FORWARD_BIN) + " --server 127.0.0.1:" + std::to_string(serverPort) +
                              " --stdio 127.0.0.2:" + std::to_string(sshdPort);
        for (const std::string& option : forwardOptions) forward += " " + option;
        const std::string proxyCommand = "/bin/sh -c 'echo $$ > " + Path(name + ".forward.pid") + "; exec " +
                                         forward + " 2> " + Path(name + ".forward.log") + "'";
        forwardLogs.push_back(name + ".forward.log");
        forwardPids.push_back(name + ".forward.pid");
        PeerProcess::Options options;
        options.argv = {kSsh, "-F", "/dev/null", "-o", "ProxyCommand=" + proxyCommand, "-o",
                        std::string("HostKeyAlias=") + kHostAlias, "-o", "UserKnownHostsFile=" + Path("known_hosts"),
                        "-o", "StrictHostKeyChecking=yes", "-o", "IdentityFile=" + Path("client_key"), "-o",
                        "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-l", UserName(), "-p",
                        std::to_string(sshdPort), "127.0.0.2", command};
        options.stdoutPath = Path(name + ".out");
        options.stderrPath = Path(name + ".err");
        if (!stdinName.empty()) options.stdinPath = Path(stdinName);
        logs_.push_back(name + ".err");
        processes_.push_back(std::make_unique<PeerProcess>(options));
        return *processes_.back();
    }

    void TearDown() override {
        // ssh ends its ProxyCommand itself; one left over is stopped by its pid.
        for (const std::string& pidFile : forwardPids) {
            const std::string text = Read(pidFile);
            const pid_t pid = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
            if (pid > 0 && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
        }
        logs_.insert(logs_.end(), forwardLogs.begin(), forwardLogs.end());
        RealPeerTest::TearDown();
    }

    uint16_t sshdPort = 0;
    uint16_t serverPort = 0;
    std::vector<std::string> forwardLogs;
    std::vector<std::string> forwardPids;
};

TEST_F(SshTest, FilesBothWaysKeepTheirSha256) {
    const std::string payload = Payload(Payload::SeedForTest()).Bytes(kTransferBytes);
    WriteFile("payload.bin", payload);
    const std::string sha = Sha256::Of(payload);
    PeerProcess& upload = StartSsh("upload", {}, "sha256sum", "payload.bin");
    PeerProcess& download = StartSsh("download", {}, "cat " + Path("payload.bin"));
    ASSERT_TRUE(upload.WaitExit(kSshTimeoutMs));
    ASSERT_TRUE(download.WaitExit(kSshTimeoutMs));
    EXPECT_EQ(upload.ExitCode(), 0) << Read("upload.err");
    EXPECT_EQ(download.ExitCode(), 0) << Read("download.err");
    EXPECT_EQ(Read("upload.out"), sha + "  -\n");
    EXPECT_EQ(FileSha256("download.out"), sha);
}

TEST_F(SshTest, SilentCommandOutlivesAShortIdleLimitBecauseStdioSwitchesTheRuleOff) {
    const std::string command = "sleep " + std::to_string(kSilentSeconds) + "; echo finished";
    PeerProcess& quiet = StartSsh("quiet", {"-v"}, command);
    PeerProcess& limited = StartSsh("limited", {"--idle-limit", std::to_string(kShortIdleLimitSeconds)}, command);
    ASSERT_TRUE(quiet.WaitExit(kSshTimeoutMs));
    ASSERT_TRUE(limited.WaitExit(kSshTimeoutMs));

    EXPECT_EQ(quiet.ExitCode(), 0) << Read("quiet.err");
    EXPECT_EQ(Read("quiet.out"), "finished\n");
    // Without the flag zel-forward hands the library "idle=0" (-v shows the
    // library's line), and no session ends by the rule.
    EXPECT_EQ(CountLines("quiet.forward.log", "SetTunnelParams idle:0"), 1u) << Read("quiet.forward.log");
    EXPECT_EQ(CountLines("quiet.forward.log", "idle close"), 0u);
    EXPECT_EQ(CountLines("quiet.forward.log", "ended by the idle rule"), 0u);

    // Cut by the rule: ssh loses its connection, and zel-forward's log has
    // the library's warning (shown without -v) in a line of its own.
    EXPECT_NE(limited.ExitCode(), 0);
    EXPECT_EQ(Read("limited.out"), "");
    EXPECT_EQ(CountLines("limited.forward.log", ") ended by the idle rule: no data for "), 1u)
        << Read("limited.forward.log");
    EXPECT_EQ(CountLines("limited.forward.log", "the limit is 3 s (tunnel parameter idle=SECONDS sets it"), 1u);
}

}  // namespace
}  // namespace zeltest
