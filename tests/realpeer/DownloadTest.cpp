// curl through zel-forward and zel-server to python's http.server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RealPeerTest.h"
#include "support/Payload.h"
#include "support/Sha256.h"

namespace zeltest {
namespace {

// Bounds each wait for one curl, not the whole group.
constexpr int kCurlTimeoutMs = 150000;

class DownloadTest : public RealPeerTest {
protected:
    void SetUp() override {
        RealPeerTest::SetUp();
        // A skip or fatal failure inside the base SetUp returns only from that function, so it has
        // to be checked before going on; the same holds after the next call.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        UseCurlAndServedFolder();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
    }

    // A file of pseudo-random bytes in the served folder; its SHA-256.
    std::string Publish(const std::string& name, size_t bytes) {
        const uint64_t seed = Payload::SeedForTest();
        // The hash is taken from the file as written, so a download is compared with what the HTTP
        // server reads from disk.
        WriteFile("www/" + name, Payload(seed).Bytes(bytes));
        return FileSha256("www/" + name);
    }

    // Downloads name `count` times at once; expects every copy intact.
    void DownloadInParallel(uint16_t port, const std::string& name, const std::string& sha, int count) {
        std::vector<PeerProcess*> curls;
        // All curls start before the first wait; waiting inside this loop would run the downloads
        // one after another.
        for (int i = 0; i < count; ++i) {
            curls.push_back(&StartCurl(port, "/" + name, "copy" + std::to_string(i)));
        }
        for (int i = 0; i < count; ++i) {
            // A timeout leaves this helper only; the calling test continues with its next
            // statement.
            ASSERT_TRUE(curls[i]->WaitExit(kCurlTimeoutMs)) << "curl " << i << " did not finish";
            EXPECT_EQ(curls[i]->ExitCode(), 0) << Read("copy" + std::to_string(i) + ".curl.log");
            EXPECT_EQ(FileSha256("copy" + std::to_string(i)), sha) << "copy " << i;
        }
    }
};

// The parameter is the channel type, appended to the listen rule after the slash.
class ChannelDownloadTest : public DownloadTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ChannelDownloadTest, ParallelDownloadsArriveIntact) {
    const std::string sha = Publish("file.bin", 12u << 20);
    const uint16_t http = StartHttpServer(Path("www"));
    const uint16_t server = StartServer({"--allow", "127.0.0.0/8"});
    const std::string rule = "0:127.0.0.2:" + std::to_string(http) + "/" + GetParam();
    const uint16_t local = StartForward(server, {"-v", "--listen", rule});
    ASSERT_NE(local, 0);
    DownloadInParallel(local, "file.bin", sha, 4);
    // SIGTERM: ZELClientStop, ZELClientClean, exit status 0.
    PeerProcess& forward = *processes_[2];
    // Index 2 follows from the start order: HTTP server, zel-server, zel-forward, then the curls.
    // Another process started earlier would shift it.
    forward.Stop(10000);
    EXPECT_EQ(forward.ExitCode(), 0);
    EXPECT_TRUE(WaitForText("forward.log", "stopping on SIGTERM", 1000));
}

INSTANTIATE_TEST_SUITE_P(Types, ChannelDownloadTest, ::testing::Values("resumable", "direct", "detect"));

TEST_F(DownloadTest, ResumableDownloadSurvivesATunnelDrop) {
    // 24 MiB is three times the 8 MiB given to DropAfter, so the drop is due in mid-download.
    const std::string sha = Publish("big.bin", 24u << 20);
    const uint16_t http = StartHttpServer(Path("www"));
    std::vector<std::string> options{"--allow", "127.0.0.0/8"};
    for (const std::string& option : DropAfter(8u << 20)) {
        options.push_back(option);
    }
    const uint16_t server = StartServer(options);
    const uint16_t local = StartForward(server, {"-v", "--listen", "0:127.0.0.2:" + std::to_string(http) + "/resumable"});
    ASSERT_NE(local, 0);
    DownloadInParallel(local, "big.bin", sha, 1);
    // An intact copy alone would also result if no drop had happened. The log must show a
    // reconnect and a second init ack, one for each connection.
    EXPECT_GE(CountLines("forward.log", "try reconnect to server"), 1u);
    EXPECT_GE(CountLines("forward.log", "recv init ack msg"), 2u);
}

TEST_F(DownloadTest, StdioCarriesOneSession) {
    const std::string sha = Publish("small.bin", 1u << 20);
    const uint16_t http = StartHttpServer(Path("www"));
    const uint16_t server = StartServer({"--allow", "127.0.0.0/8"});
    // HTTP/1.0 without keep-alive has the HTTP server close after its reply, which ends the
    // session and lets the wait below succeed.
    WriteFile("request", "GET /small.bin HTTP/1.0\r\nHost: 127.0.0.2\r\n\r\n");
    PeerProcess::Options options;
    options.argv = {ZEL_FORWARD_BIN, "--server", "127.0.0.1:" + std::to_string(server), "--stdio",
                    "127.0.0.2:" + std::to_string(http) + "/resumable"};
    // Standard input is a file, so it reaches its end right behind the request, while the reply is
    // still to come.
    options.stdinPath = Path("request");
    options.stdoutPath = Path("reply");
    options.stderrPath = Path("forward.log");
    // Started here directly, so the log and the process are entered into the fixture's lists by
    // hand.
    logs_.push_back("forward.log");
    processes_.push_back(std::make_unique<PeerProcess>(options));
    PeerProcess& forward = *processes_.back();
    ASSERT_TRUE(forward.WaitExit(60000)) << "zel-forward --stdio did not end with its session";
    EXPECT_EQ(forward.ExitCode(), 0);
    const std::string reply = Read("reply");
    const size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply.substr(0, 200);
    // The 4 skips the blank line's "\r\n\r\n". The hash covers everything behind it, so a missing
    // tail or stray output on stdout would change it.
    EXPECT_EQ(Sha256::Of(reply.substr(body + 4)), sha);
}

}  // namespace
}  // namespace zeltest
