// The running zel-forward, as another process of the machine sees it: a
// proxy password handed in through the environment is gone from
// /proc/PID/environ once it has been read.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/PeerProcess.h"

namespace zeltest {
namespace {

constexpr const char* kPasswordVariable = "ZEL_FORWARD_PROXY_PW";
constexpr const char* kPassword = "env-secret-7f3a9c";
constexpr const char* kKeptVariable = "ZEL_FORWARD_KEPT=still here";
constexpr int kStartTimeoutMs = 10000;
constexpr int kPollMs = 10;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string TempPath() {
    char path[] = "/tmp/zel-forward-env-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    return path;
}

TEST(EnvironmentPasswordTest, PasswordIsGoneFromTheProcessEnvironment) {
    const std::string logPath = TempPath();
    PeerProcess::Options options;
    // Nothing needs to answer: the password is taken before any connection.
    options.argv = {ZEL_FORWARD_BIN, "--server", "127.0.0.1:9", "--listen", "0:127.0.0.2:80",
                    "--http-proxy", "127.0.0.1:9", "--proxy-user", "alice",
                    "--proxy-password-env", kPasswordVariable};
    options.extraEnv = {std::string(kPasswordVariable) + "=" + kPassword, kKeptVariable};
    options.stdoutPath = logPath;
    options.stderrPath = logPath;
    {
        PeerProcess forward(options);
        bool listening = false;
        for (int waited = 0; waited < kStartTimeoutMs && forward.Running() && !listening; waited += kPollMs) {
            listening = ReadFile(logPath).find("listening on 127.0.0.1:") != std::string::npos;
            if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        ASSERT_TRUE(listening) << "zel-forward did not start:\n" << ReadFile(logPath);

        const std::string environment = ReadFile("/proc/" + std::to_string(forward.Pid()) + "/environ");
        EXPECT_NE(environment.find(kKeptVariable), std::string::npos) << "the environment was not read";
        EXPECT_EQ(environment.find(kPassword), std::string::npos) << "the password is in /proc/PID/environ";
        EXPECT_EQ(environment.find(std::string(kPasswordVariable) + "="), std::string::npos);
        EXPECT_TRUE(forward.Stop());
    }
    EXPECT_EQ(ReadFile(logPath).find(kPassword), std::string::npos) << "the password reached the output";
    std::remove(logPath.c_str());
}

}  // namespace
}  // namespace zeltest
