// Debian's tinyproxy with BasicAuth in front of the tunnel server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "RealPeerTest.h"
#include "support/SecretRegistry.h"
#include "support/Tinyproxy.h"

namespace zeltest {
namespace {

constexpr int kCurlTimeoutMs = 60000;
constexpr const char* kUser = "zeluser";
constexpr const char* kPassword = kTestProxyPassword;
constexpr const char* kWrongPassword = "Not-The-Passw0rd-318";

// Puts a tinyproxy that demands a user and password between zel-forward and zel-server. SetUp
// builds the chain from the far end, because the proxy's configuration needs the server's port;
// each test then supplies the password in its own way.
class ProxyAuthTest : public RealPeerTest {
protected:
    void SetUp() override {
        RealPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ZEL_REQUIRE_TINYPROXY();
        UseCurlAndServedFolder();
        // UseCurlAndServedFolder may skip or fail too, and then "www" may not exist for the write
        // below.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        WriteFile("www/index.txt", "through the proxy\n");
        http_ = StartHttpServer(Path("www"));
        server_ = StartServer({"--allow", "127.0.0.0/8", "--verbose"});
        Tinyproxy::Config config;
        config.user = kUser;
        config.password = kPassword;
        // The tunnel server's port is the one CONNECT port given to the proxy, so server_ must be
        // set before this.
        config.connectPorts = {server_};
        proxy_ = std::make_unique<Tinyproxy>(config);
    }

    void TearDown() override {
        // The proxy is not among the base class's processes_, so it is ended here, before the base
        // removes the folder. After a skipped SetUp the pointer is null and reset does nothing.
        proxy_.reset();
        RealPeerTest::TearDown();
    }

    // Names the user but no password source; callers append one. It dereferences proxy_, so it is
    // usable only after a complete SetUp.
    std::vector<std::string> ProxyOptions() const {
        return {"-v", "--listen", "0:127.0.0.2:" + std::to_string(http_) + "/resumable", "--http-proxy",
                "127.0.0.1:" + std::to_string(proxy_->Port()), "--proxy-user", kUser};
    }

    // zel-forward with env and the password file, and curl through it.
    void FetchWithEnvironment(const std::vector<std::string>& env, const std::string& log, const std::string& out) {
        // No proxy option is given, so a proxy can come only from env. The caller must have
        // written proxy.pw beforehand.
        const std::vector<std::string> options = {"-v", "--listen", "0:127.0.0.2:" + std::to_string(http_),
                                                  "--proxy-password-file", Path("proxy.pw")};
        const uint16_t local = StartForward(server_, options, log, env);
        // This returns from the helper alone, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(local, 0);
        PeerProcess& curl = StartCurl(local, "/index.txt", out);
        ASSERT_TRUE(curl.WaitExit(kCurlTimeoutMs));
        EXPECT_EQ(curl.ExitCode(), 0);
        EXPECT_EQ(Read(out), "through the proxy\n");
    }

    uint16_t http_ = 0;
    uint16_t server_ = 0;
    std::unique_ptr<Tinyproxy> proxy_;
};

TEST_F(ProxyAuthTest, RequiredAuthenticationIsAnsweredAndTheSessionRelays) {
    WriteFile("proxy.pw", std::string(kPassword) + "\n");
    std::vector<std::string> options = ProxyOptions();
    options.insert(options.end(), {"--proxy-password-file", Path("proxy.pw")});
    const uint16_t local = StartForward(server_, options);
    ASSERT_NE(local, 0);
    PeerProcess& curl = StartCurl(local, "/index.txt", "got.txt");
    ASSERT_TRUE(curl.WaitExit(kCurlTimeoutMs));
    EXPECT_EQ(curl.ExitCode(), 0);
    EXPECT_EQ(Read("got.txt"), "through the proxy\n");
    // 407 first, one reconnect with credentials, then 200 and the init-ack.
    EXPECT_EQ(CountLines("forward.log", "for http proxy authenticate."), 1u);
    EXPECT_GE(CountLines("forward.log", "recv init ack msg"), 1u);
    // A fetch that bypassed the proxy would also deliver the right text; the CONNECT in the
    // proxy's log shows the path taken.
    EXPECT_NE(proxy_->Log().find("CONNECT"), std::string::npos);
    SecretRegistry::ExpectNoneIn(proxy_->Log(), "tinyproxy's log");
}

// A proxy given by name reaches the library by that name (Negotiate asks
// for the service HTTP@<name>), and the library resolves it.
TEST_F(ProxyAuthTest, ProxyGivenByNameKeepsItsNameInTheRecord) {
    WriteFile("proxy.pw", std::string(kPassword) + "\n");
    const std::string proxy = "localhost:" + std::to_string(proxy_->Port());
    const uint16_t local =
        StartForward(server_, {"-v", "--listen", "0:127.0.0.2:" + std::to_string(http_) + "/resumable", "--proxy",
                               "http://" + std::string(kUser) + "@" + proxy, "--proxy-password-file", Path("proxy.pw")});
    ASSERT_NE(local, 0);
    PeerProcess& curl = StartCurl(local, "/index.txt", "got.txt");
    ASSERT_TRUE(curl.WaitExit(kCurlTimeoutMs));
    EXPECT_EQ(curl.ExitCode(), 0);
    EXPECT_EQ(Read("got.txt"), "through the proxy\n");
    EXPECT_EQ(CountLines("forward.log", "through HTTP proxy " + proxy + " as " + kUser), 1u);
    EXPECT_GE(CountLines("forward.log", "tcp connect http proxy " + proxy), 1u);
}

// Without a proxy flag zel-forward takes the proxy the environment names;
// a password in that URL is ignored (the file's is used) and never shown.
TEST_F(ProxyAuthTest, ProxyFromTheEnvironmentIsTakenAndNamedInTheLog) {
    WriteFile("proxy.pw", std::string(kPassword) + "\n");
    const std::string proxy = "127.0.0.1:" + std::to_string(proxy_->Port());
    const std::string variable = "HTTPS_PROXY=http://" + std::string(kUser) + ":" + kPassword + "@" + proxy;
    ASSERT_NO_FATAL_FAILURE(
        FetchWithEnvironment({variable, "no_proxy=localhost,.example.org,10.0.0.0/8"}, "forward.log", "got.txt"));
    EXPECT_EQ(CountLines("forward.log", "proxy http://" + std::string(kUser) + "@" + proxy + " from HTTPS_PROXY"), 1u);
    EXPECT_EQ(CountLines("forward.log", "ignoring the password in HTTPS_PROXY"), 1u);
    EXPECT_NE(proxy_->Log().find("CONNECT"), std::string::npos);
    // The no-proxy list names the server: the same proxy variable goes direct.
    ASSERT_NO_FATAL_FAILURE(FetchWithEnvironment({variable, "NO_PROXY=127.0.0.0/8"}, "direct.log", "direct.txt"));
    EXPECT_EQ(CountLines("direct.log", "no proxy: tunnel server 127.0.0.1 matches NO_PROXY entry 127.0.0.0/8"), 1u);
    EXPECT_EQ(CountLines("direct.log", "request http proxy"), 0u);
}

TEST_F(ProxyAuthTest, WrongCredentialsEndTheSessionWithTheLibrarysLine) {
    std::vector<std::string> options = ProxyOptions();
    options.insert(options.end(), {"--proxy-password-env", "ZEL_TEST_PROXY_PW"});
    // Registered before any process starts, so that TearDown also searches the logs for this
    // password.
    SecretRegistry::Register(kWrongPassword);
    const uint16_t local = StartForward(server_, options, "forward.log", {std::string("ZEL_TEST_PROXY_PW=") + kWrongPassword});
    ASSERT_NE(local, 0);
    PeerProcess& curl = StartCurl(local, "/index.txt", "got.txt");
    ASSERT_TRUE(curl.WaitExit(kCurlTimeoutMs));
    EXPECT_NE(curl.ExitCode(), 0);
    // curl can exit before the line reaches the log, hence a wait of up to five seconds instead of
    // a single read.
    EXPECT_TRUE(WaitForText("forward.log", "authenticate fail", 5000));
    // One ending, no reconnect loop: a second look finds no new attempt.
    const size_t attempts = CountLines("forward.log", "request http proxy");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(CountLines("forward.log", "request http proxy"), attempts);
    // Two requests are the most one session needs: one that draws the 407 and one that carries the
    // credentials.
    EXPECT_LE(attempts, 2u);
}

}  // namespace
}  // namespace zeltest
