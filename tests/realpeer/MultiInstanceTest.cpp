// Debian's haproxy, with the example configuration, in front of two
// zel-server instances; curl through zel-forward to a paced HTTP server.
//
//   curl -> zel-forward -> haproxy -> zel-server a | b -> 127.0.0.2:<http>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RealPeerTest.h"
#include "support/Payload.h"
#include "support/RequiredPeer.h"
#include "support/Sha256.h"
#include "support/SocketFd.h"

namespace zeltest {
namespace {

constexpr const char* kExample = ZEL_REALPEER_DIR "/../../examples/haproxy/zel-server.cfg";
constexpr int kStartTimeoutMs = 10000;
constexpr int kCurlTimeoutMs = 60000;
constexpr int kPollStepMs = 20;
constexpr int kSessions = 4;
constexpr const char* kInstances[] = {"a", "b"};

// Serves the files of a folder, each in 64 KB pieces with a pause between
// them, so that a transfer is still running when a test cuts or kills.
constexpr char kPacedHttpServer[] = R"(
import http.server, os, sys, time
folder, pause = sys.argv[1], float(sys.argv[2])
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(folder, os.path.basename(self.path)), 'rb') as f:
            data = f.read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        for at in range(0, len(data), 65536):
            self.wfile.write(data[at:at + 65536])
            time.sleep(pause)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.2', 0), Handler)
print('serving on 127.0.0.2 port', server.server_address[1], flush=True)
server.serve_forever()
)";

// Replaces the one occurrence of from; false when there is not exactly one.
bool ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

class MultiInstanceTest : public RealPeerTest {
protected:
    void SetUp() override {
        RealPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        haproxy_ = FindProgram("haproxy");
        if (haproxy_.empty()) ZEL_SKIP_FOR_MISSING_PEER("haproxy is not installed (scripts/test installs it)");
        UseCurlAndServedFolder();
    }

    // The file the destination serves; its SHA-256.
    void Publish(size_t bytes) {
        content_ = Payload(Payload::SeedForTest()).Bytes(bytes);
        WriteFile("www/file.bin", content_);
    }

    // The destination, both instances, haproxy and zel-forward; the port
    // zel-forward listens on for curl (0 on a failure, which is reported).
    uint16_t StartAll(double pauseSeconds, const std::vector<std::string>& serverOptions) {
        PeerProcess& http = Spawn({"/usr/bin/python3", "-u", "-c", kPacedHttpServer, Path("www"),
                                   std::to_string(pauseSeconds)},
                                  "http.log", "http.err");
        const uint16_t httpPort = AnnouncedPort(http, "http.log", "127.0.0.2 port ", kStartTimeoutMs);
        EXPECT_NE(httpPort, 0) << "the HTTP server did not start";
        std::vector<uint16_t> ports;
        for (const char* name : kInstances) {
            std::vector<std::string> options{"--instance", name, "--allow", "127.0.0.0/8"};
            options.insert(options.end(), serverOptions.begin(), serverOptions.end());
            ports.push_back(StartServer(options, std::string(name) + ".log"));
            servers_.push_back(processes_.back().get());
        }
        const uint16_t balancer = StartHaproxy(ports[0], ports[1]);
        if (httpPort == 0 || ports[0] == 0 || ports[1] == 0 || balancer == 0) return 0;
        return StartForward(balancer, {"-v", "--listen", "0:127.0.0.2:" + std::to_string(httpPort) + "/resumable"});
    }

    // haproxy on a listener this test opens and hands down (so no port is
    // picked before it is taken), with the example's addresses replaced.
    uint16_t StartHaproxy(uint16_t portA, uint16_t portB) {
        std::ifstream in(kExample);
        std::stringstream example;
        example << in.rdbuf();
        std::string config = example.str();
        SocketFd listener = ListenLoopback(Family::IPv4);
        ::fcntl(listener.Get(), F_SETFD, 0);  // inherited by haproxy
        const bool filled = ReplaceOnce(config, "bind 0.0.0.0:7000", "bind fd@" + std::to_string(listener.Get())) &&
                            ReplaceOnce(config, "10.0.0.11:7000", "127.0.0.1:" + std::to_string(portA)) &&
                            ReplaceOnce(config, "10.0.0.12:7000", "127.0.0.1:" + std::to_string(portB));
        EXPECT_TRUE(filled) << "the example's addresses changed: " << kExample;
        if (!filled) return 0;
        WriteFile("haproxy.cfg", config);
        PeerProcess& check = Spawn({haproxy_, "-c", "-f", Path("haproxy.cfg")}, "haproxy-check.log", "haproxy-check.log");
        EXPECT_TRUE(check.WaitExit(kStartTimeoutMs));
        EXPECT_EQ(check.ExitCode(), 0) << Read("haproxy-check.log");
        if (check.ExitCode() != 0) return 0;
        Spawn({haproxy_, "-db", "-f", Path("haproxy.cfg")}, "haproxy.log", "haproxy.log");
        return LocalPort(listener.Get());
    }

    std::string InstanceLog(const char* name) const { return std::string(name) + ".log"; }
    size_t Opened(const char* name) const { return CountLines(InstanceLog(name), " opened: client "); }

    // Lines of log that hold every one of fragments.
    size_t CountWithAll(const std::string& log, const std::vector<std::string>& fragments) const {
        std::istringstream lines(Read(log));
        size_t count = 0;
        for (std::string line; std::getline(lines, line);) {
            bool all = true;
            for (const std::string& fragment : fragments) all = all && line.find(fragment) != std::string::npos;
            count += all ? 1 : 0;
        }
        return count;
    }

    // True once both instances have opened kSessions sessions between them.
    bool WaitForAllOpened() const {
        const int64_t deadline = MonotonicMs() + kStartTimeoutMs;
        while (Opened("a") + Opened("b") < static_cast<size_t>(kSessions)) {
            if (MonotonicMs() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
        }
        return true;
    }

    std::vector<PeerProcess*> StartCurls(uint16_t port) {
        std::vector<PeerProcess*> curls;
        for (int i = 0; i < kSessions; ++i) curls.push_back(&StartCurl(port, "/file.bin", "copy" + std::to_string(i)));
        return curls;
    }

    std::string haproxy_;
    std::string content_;
    std::vector<PeerProcess*> servers_;
};

// Every session is cut once by its instance's fault injection and resumes,
// through haproxy, on the instance that holds it: each copy arrives intact
// and neither instance sees a resume it does not know.
TEST_F(MultiInstanceTest, ResumesReachTheInstanceThatHoldsTheSession) {
    if (IsSkipped() || HasFatalFailure()) return;
    Publish(6u << 20);
    const uint16_t local = StartAll(0.01, DropAfter(2u << 20));
    ASSERT_NE(local, 0);
    std::vector<PeerProcess*> curls = StartCurls(local);
    for (int i = 0; i < kSessions; ++i) {
        ASSERT_TRUE(curls[i]->WaitExit(kCurlTimeoutMs)) << "curl " << i << " did not finish";
        EXPECT_EQ(curls[i]->ExitCode(), 0) << Read("copy" + std::to_string(i) + ".curl.log");
        EXPECT_TRUE(Read("copy" + std::to_string(i)) == content_) << "copy " << i << " differs";
    }
    EXPECT_EQ(Opened("a") + Opened("b"), static_cast<size_t>(kSessions));
    for (const char* name : kInstances) {
        const size_t opened = Opened(name);
        EXPECT_GE(opened, 1u) << "the balancer gave instance " << name << " no session";
        EXPECT_EQ(CountLines(InstanceLog(name), "fault injection: dropping"), opened) << name;
        EXPECT_EQ(CountLines(InstanceLog(name), " resumed by "), opened) << name;
        EXPECT_EQ(CountLines(InstanceLog(name), "resume of "), 0u) << name << " was sent a resume it does not hold";
        // The client was given the instance's ids, first and on the resume.
        EXPECT_EQ(CountWithAll("forward.log", {"recv init ack msg", std::string("sessionId:") + name + "."}),
                  2 * opened)
            << name;
    }
    EXPECT_EQ(CountLines("forward.log", "data lost"), 0u);
}

// A killed instance's sessions end when another instance refuses their
// resume: curl gets a true prefix of the file, never other bytes, while the
// surviving instance's sessions finish intact and are never cut.
TEST_F(MultiInstanceTest, KilledInstanceLosesOnlyItsOwnSessions) {
    if (IsSkipped() || HasFatalFailure()) return;
    Publish(8u << 20);
    const uint16_t local = StartAll(0.02, {});
    ASSERT_NE(local, 0);
    std::vector<PeerProcess*> curls = StartCurls(local);
    ASSERT_TRUE(WaitForAllOpened()) << "sessions opened: " << Opened("a") + Opened("b");
    const size_t onA = Opened("a");
    const size_t onB = Opened("b");
    ASSERT_GE(onA, 1u);
    ASSERT_GE(onB, 1u);
    servers_[1]->Signal(SIGKILL);
    ASSERT_TRUE(servers_[1]->WaitExit(kStartTimeoutMs));

    size_t intact = 0;
    size_t cut = 0;
    for (int i = 0; i < kSessions; ++i) {
        ASSERT_TRUE(curls[i]->WaitExit(kCurlTimeoutMs)) << "curl " << i << " did not finish";
        const std::string copy = Read("copy" + std::to_string(i));
        if (curls[i]->ExitCode() == 0) {
            ++intact;
            EXPECT_TRUE(copy == content_) << "copy " << i << " differs";
            continue;
        }
        ++cut;
        EXPECT_LT(copy.size(), content_.size()) << "copy " << i;
        EXPECT_TRUE(content_.compare(0, copy.size(), copy) == 0) << "copy " << i << " is not a prefix of the file";
    }
    EXPECT_EQ(intact, onA);
    EXPECT_EQ(cut, onB);
    // b's sessions reconnected once, were refused by a, and each ended as
    // data lost; a's needed no resume.
    EXPECT_EQ(CountWithAll("forward.log", {"reconnect server", "sessionId:b."}), onB);
    EXPECT_EQ(CountWithAll("a.log", {"resume of an unknown session", "(b."}), onB);
    EXPECT_EQ(CountLines("forward.log", "recv close msg, reason:unknown session"), onB);
    EXPECT_EQ(CountLines("forward.log", "data lost, resume refused"), onB);
    EXPECT_EQ(CountLines("a.log", " resumed by "), 0u);
}

}  // namespace
}  // namespace zeltest
