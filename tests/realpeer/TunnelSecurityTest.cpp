// What the tunnel refuses, and what never appears in a log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RealPeerTest.h"
#include "support/SecretRegistry.h"


namespace zeltest {
namespace {

constexpr int kCurlTimeoutMs = 60000;
// What follows this prefix up to the line's end is read as the refusal's reason, so the tests
// start zel-forward with -v and search its log for it.
constexpr const char* kRefusal = "recv close msg, reason:";

class TunnelSecurityTest : public RealPeerTest {
protected:
    void SetUp() override {
        RealPeerTest::SetUp();
        // A skip or a fatal failure inside the called function returns only from that function, so
        // it is checked here and again below before anything relies on that step.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        UseCurlAndServedFolder();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        WriteFile("www/index.txt", "the destination answered\n");
        http_ = StartHttpServer(Path("www"));
    }

    // One curl through the listener; true when it got the file.
    bool Fetch(uint16_t local, const std::string& name) {
        // A curl that ends with an error just yields false, which the refusal tests expect, but
        // one that hangs past the limit fails the test in either case. The body is compared too,
        // so an empty or cut file is no success.
        PeerProcess& curl = StartCurl(local, "/index.txt", name);
        EXPECT_TRUE(curl.WaitExit(kCurlTimeoutMs));
        return curl.ExitCode() == 0 && Read(name) == "the destination answered\n";
    }

    std::string Rule() const { return "0:127.0.0.2:" + std::to_string(http_) + "/resumable"; }

    uint16_t http_ = 0;
};

TEST_F(TunnelSecurityTest, DestinationOutsideAllowIsRefusedWithItsReason) {
    // Only 127.0.0.3 is admitted; 127.0.0.2 is not.
    const uint16_t server = StartServer({"--allow", "127.0.0.3/32"});
    const uint16_t local = StartForward(server, {"-v", "--listen", Rule()});
    ASSERT_NE(local, 0);
    EXPECT_FALSE(Fetch(local, "refused.txt"));
    // The log line may appear after curl has exited, hence the wait. It is an ASSERT because the
    // substr below needs the prefix to be found.
    ASSERT_TRUE(WaitForText("forward.log", kRefusal, 5000));
    const std::string log = Read("forward.log");
    const std::string reason = log.substr(log.find(kRefusal) + std::strlen(kRefusal));
    // An empty reason puts the line break at 0 and a lone space puts it at 1, so more than 1 means
    // at least two characters follow the prefix.
    EXPECT_GT(reason.find('\n'), 1u) << "the refusal gives no reason";
    EXPECT_EQ(CountLines("forward.log", "try reconnect to server"), 0u) << "a refused session must not reconnect";
    EXPECT_NE(Read("server.log").find("127.0.0.2"), std::string::npos) << "the server logs the refused destination";
}

TEST_F(TunnelSecurityTest, WrongTokenIsRefusedAndTheRightOneAdmitted) {
    SecretRegistry::Register("correct-token-4711");
    WriteFile("server.token", "correct-token-4711\n");
    WriteFile("wrong.token", "guessed-token\n");
    const uint16_t server = StartServer({"--allow", "127.0.0.0/8", "--token-file", Path("server.token")});
    const uint16_t wrong = StartForward(server, {"-v", "--listen", Rule(), "--token-file", Path("wrong.token")},
                                        "forward-wrong.log");
    // The listener must come up even with the wrong token, as the refusal is looked for only once
    // a fetch goes through it.
    ASSERT_NE(wrong, 0);
    EXPECT_FALSE(Fetch(wrong, "wrong.txt"));
    EXPECT_TRUE(WaitForText("forward-wrong.log", kRefusal, 5000));
    const uint16_t right = StartForward(server, {"-v", "--listen", Rule(), "--token-file", Path("server.token")},
                                        "forward-right.log");
    ASSERT_NE(right, 0);
    // The server and the rule are the same as for the refused fetch, so the token alone makes the
    // difference.
    EXPECT_TRUE(Fetch(right, "right.txt"));
}

// A server that wants a token holds a session to it: zel-forward presents
// it on each resume too, so a dropped tunnel connection still resumes and
// the download arrives whole.
TEST_F(TunnelSecurityTest, ResumeThroughATokenServerCarriesTheToken) {
    SecretRegistry::Register("resume-token-5931");
    WriteFile("server.token", "resume-token-5931\n");
    // 3 MiB against a drop set at 1 MiB, so the download is still under way when the tunnel
    // connection is cut.
    WriteFile("www/big.bin", std::string(3u << 20, 'z'));
    std::vector<std::string> options = {"--allow", "127.0.0.0/8", "--token-file", Path("server.token")};
    for (const std::string& option : DropAfter(1u << 20)) options.push_back(option);
    const uint16_t server = StartServer(options);
    const uint16_t local = StartForward(server, {"-v", "--listen", Rule(), "--token-file", Path("server.token")});
    ASSERT_NE(local, 0);
    PeerProcess& curl = StartCurl(local, "/big.bin", "big.out");
    ASSERT_TRUE(curl.WaitExit(kCurlTimeoutMs));
    EXPECT_EQ(curl.ExitCode(), 0);
    EXPECT_EQ(FileSha256("big.out"), FileSha256("www/big.bin"));
    // Without this line in the log the download could have passed with no drop at all, and the
    // test would say nothing about resuming.
    EXPECT_TRUE(WaitForText("server.log", "fault injection: dropping", 5000));
    EXPECT_GE(CountLines("server.log", " resumed by "), 1u);
    EXPECT_EQ(CountLines("server.log", "without its token"), 0u);
}

}  // namespace
}  // namespace zeltest
