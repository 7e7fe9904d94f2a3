// zel-forward through Debian's microsocks and danted, named by the
// environment and by --proxy: the proxy resolves a tunnel server given by
// name for socks5h, zel-forward resolves it for socks5 and socks4.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RealPeerTest.h"
#include "support/SecretRegistry.h"
#include "support/SocksServer.h"

namespace zeltest {
namespace {

// Used both for the wait until zel-forward announces its port and for the wait until curl exits.
constexpr int kCurlTimeoutMs = 60000;
constexpr const char* kUser = "zeluser";
constexpr const char* kPasswordVariable = "ZEL_TEST_PROXY_PW";

// SetUp starts the HTTP server and zel-server, which are the same for all tests here. Each test
// then calls StartSocks for the proxy it wants and Fetch for the transfer, and checks in the
// forward's log which route was taken.
class ForwardSocksTest : public RealPeerTest {
protected:
    void SetUp() override {
        RealPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Both proxies are asked for up front, although a test starts only one of them.
        ZEL_REQUIRE_SOCKS_SERVER(SocksServer::Kind::kMicrosocks);
        ZEL_REQUIRE_SOCKS_SERVER(SocksServer::Kind::kDante);
        UseCurlAndServedFolder();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        WriteFile("www/index.txt", "through socks\n");
        http_ = StartHttpServer(Path("www"));
        server_ = StartServer({"--allow", "127.0.0.0/8"});
    }

    // microsocks wants the user and password; danted no authentication.
    void StartSocks(SocksServer::Kind kind) {
        SocksServer::Config config;
        config.kind = kind;
        if (kind == SocksServer::Kind::kMicrosocks) {
            config.user = kUser;
            config.password = kTestProxyPassword;
        }
        socks_ = std::make_unique<SocksServer>(config);
        // Known only once the proxy runs, so StartSocks has to come before a test builds a proxy
        // URL from proxy_.
        proxy_ = "127.0.0.1:" + std::to_string(socks_->Port());
    }

    void TearDown() override {
        RealPeerTest::TearDown();
        // The proxy outlives the base teardown. After a skipped SetUp socks_ is still null, and
        // reset does nothing.
        socks_.reset();
    }

    // zel-forward for serverHost with flags and env, then curl through it.
    void Fetch(const std::string& serverHost, const std::vector<std::string>& flags,
               const std::vector<std::string>& env, const std::string& log) {
        std::vector<std::string> argv{ZEL_FORWARD_BIN, "--server", serverHost + ":" + std::to_string(server_), "-v",
                                      "--listen", "0:127.0.0.2:" + std::to_string(http_)};
        // The test's flags go behind the fixed ones, so a --proxy flag ends up last on the command
        // line.
        argv.insert(argv.end(), flags.begin(), flags.end());
        PeerProcess& forward = Spawn(argv, "", log, env);
        const uint16_t local = AnnouncedPort(forward, log, "listening on 127.0.0.1:", kCurlTimeoutMs);
        // Leaves only Fetch, which is why the tests wrap the call in ASSERT_NO_FATAL_FAILURE;
        // their log checks would mean little after a failed start.
        ASSERT_NE(local, 0) << "zel-forward did not start";
        // The output name derives from the log's, so "forward.log" yields "forward.log.got".
        PeerProcess& curl = StartCurl(local, "/index.txt", log + ".got");
        ASSERT_TRUE(curl.WaitExit(kCurlTimeoutMs));
        EXPECT_EQ(curl.ExitCode(), 0);
        EXPECT_EQ(Read(log + ".got"), "through socks\n");
    }

    uint16_t http_ = 0;
    uint16_t server_ = 0;
    std::string proxy_;
    std::unique_ptr<SocksServer> socks_;
};

// The password from the environment variable --proxy-password-env names.
std::vector<std::string> WithPassword(std::vector<std::string> values) {
    // Put in front of the given flags: {"--proxy", url} becomes {"--proxy-password-env",
    // "ZEL_TEST_PROXY_PW", "--proxy", url}. The command line thus carries the variable's name, not
    // the password.
    values.insert(values.begin(), {"--proxy-password-env", kPasswordVariable});
    return values;
}

// The environment entry that goes with WithPassword; both use kPasswordVariable, so the name
// passed as a flag and the name that is set cannot drift apart.
const std::string kPasswordEntry = std::string(kPasswordVariable) + "=" + kTestProxyPassword;

TEST_F(ForwardSocksTest, EnvironmentSocks5hHandsTheServerNameToTheProxy) {
    StartSocks(SocksServer::Kind::kMicrosocks);
    // No --proxy flag is given, so the proxy can come only from ALL_PROXY. Its URL names the user
    // alone; the password travels in kPasswordEntry.
    ASSERT_NO_FATAL_FAILURE(Fetch("localhost", WithPassword({}),
                                  {"ALL_PROXY=socks5h://" + std::string(kUser) + "@" + proxy_, kPasswordEntry},
                                  "forward.log"));
    // The name stays "localhost" in the expected lines, because with socks5h the forward passes it
    // on unresolved.
    const std::string server = "localhost:" + std::to_string(server_);
    EXPECT_EQ(CountLines("forward.log", "proxy socks5h://zeluser@" + proxy_ + " from ALL_PROXY"), 1u);
    EXPECT_EQ(CountLines("forward.log", "tunnel server " + server + " (resolved by the proxy) through SOCKS5 proxy " +
                                            proxy_ + " as zeluser"),
              1u);
    // At least one, since the forward may connect through the proxy more than once, while the
    // settings lines above are expected exactly once.
    EXPECT_GE(CountLines("forward.log", "proxy " + proxy_ + " connect to " + server), 1u);
}

TEST_F(ForwardSocksTest, ProxyFlagSocks5ResolvesTheServerHere) {
    StartSocks(SocksServer::Kind::kMicrosocks);
    const std::vector<std::string> flags = WithPassword({"--proxy", "socks5://" + std::string(kUser) + "@" + proxy_});
    // A competing proxy in the environment: the "from --proxy" line expected below shows that the
    // flag wins over it.
    const std::vector<std::string> env = {"https_proxy=http://127.0.0.1:9", kPasswordEntry};
    ASSERT_NO_FATAL_FAILURE(Fetch("localhost", flags, env, "forward.log"));
    // Here the expected lines carry the address, since "localhost" is resolved before the proxy is
    // asked.
    const std::string server = "127.0.0.1:" + std::to_string(server_);
    EXPECT_EQ(CountLines("forward.log", "proxy socks5://zeluser@" + proxy_ + " from --proxy"), 1u);
    EXPECT_EQ(CountLines("forward.log", "tunnel server " + server + " through SOCKS5 proxy " + proxy_), 1u);
    EXPECT_GE(CountLines("forward.log", "proxy " + proxy_ + " connect to " + server), 1u);
}

// socks4 asks for the address zel-forward resolved (danted serves no
// SOCKS4a names), and the user goes as the user id without a password.
TEST_F(ForwardSocksTest, ProxyFlagSocks4ReachesTheServerByAddress) {
    StartSocks(SocksServer::Kind::kDante);
    // Neither WithPassword nor kPasswordEntry is used, so the forward gets a user but no password.
    ASSERT_NO_FATAL_FAILURE(Fetch("localhost", {"--proxy", "socks4://" + std::string(kUser) + "@" + proxy_}, {},
                                  "forward.log"));
    const std::string server = "127.0.0.1:" + std::to_string(server_);
    EXPECT_EQ(CountLines("forward.log", "proxy socks4://zeluser@" + proxy_ + " from --proxy"), 1u);
    EXPECT_EQ(CountLines("forward.log", "tunnel server " + server + " through SOCKS4 proxy " + proxy_ + " as zeluser"),
              1u);
    EXPECT_GE(CountLines("forward.log", "proxy " + proxy_ + " connect to " + server), 1u);
}

}  // namespace
}  // namespace zeltest
