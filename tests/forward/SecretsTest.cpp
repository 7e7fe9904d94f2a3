/*
 * Checks how secrets are read from files and the environment, using real files in a temporary
 * directory that exists for one test only. The two readers differ: ReadSecretLine takes the first
 * line, while ReadTokenFile takes the whole content less one line end. LoadSecrets picks its
 * sources from the options, and a failure has to come back as false with a text that helps the
 * user find the cause.
 */
#include "Secrets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace zelforward {
namespace {

class SecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zel-forward-secrets-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // The files go first, since rmdir removes only an empty directory. The variable is cleared
    // too, in case a test failed before it was consumed; the next test may need it unset.
    void TearDown() override {
        for (const std::string& file : files_) {
            ::unlink(file.c_str());
        }
        ::rmdir(dir_.c_str());
        ::unsetenv("ZEL_FORWARD_TEST_PW");
    }
    // The temporary stream is destroyed at the end of its statement, so the content is flushed and
    // the file closed before the path is returned.
    std::string Write(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(SecretsTest, FirstLineWithoutItsLineEnd) {
    // Both "\n" and "\r\n" count as the line end, and a missing one is accepted. Spaces belong to
    // the secret and stay.
    const struct {
        const char* content;
        const char* expected;
    } cases[] = {{"s3cret\n", "s3cret"}, {"s3cret\r\n", "s3cret"}, {"s3cret", "s3cret"},
                 {"first line\nsecond\n", "first line"}, {" spaced \n", " spaced "}};
    int index = 0;
    for (const auto& c : cases) {
        std::string value;
        std::string error;
        ASSERT_TRUE(ReadSecretLine(Write("case" + std::to_string(index++), c.content), value, error)) << error;
        EXPECT_EQ(value, c.expected);
    }
}

TEST_F(SecretsTest, EmptyOrMissingFileIsAnErrorThatNamesTheFile) {
    std::string value;
    std::string error;
    // A lone line end leaves nothing once it is removed, so the file counts as empty.
    const std::string empty = Write("empty", "\n");
    EXPECT_FALSE(ReadSecretLine(empty, value, error));
    EXPECT_NE(error.find(empty), std::string::npos);
    EXPECT_NE(error.find("empty"), std::string::npos);
    EXPECT_FALSE(ReadSecretLine(dir_ + "/missing", value, error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST_F(SecretsTest, PasswordFromEnvironmentAndTokenFromFile) {
    ForwardOptions options;
    options.proxyPasswordEnv = "ZEL_FORWARD_TEST_PW";
    options.tokenFile = Write("token", "tok-123\n");
    ::setenv("ZEL_FORWARD_TEST_PW", "pw from env", 1);
    Secrets secrets;
    std::string error;
    ASSERT_TRUE(LoadSecrets(options, secrets, error)) << error;
    EXPECT_EQ(secrets.proxyPassword, "pw from env");
    EXPECT_EQ(secrets.token, "tok-123");
    // Loading also removes the variable, so child processes started later do not inherit the
    // password.
    EXPECT_EQ(std::getenv("ZEL_FORWARD_TEST_PW"), nullptr) << "the password stays in the environment";
}

TEST_F(SecretsTest, UnsetEnvironmentVariableIsNamed) {
    ForwardOptions options;
    options.proxyPasswordEnv = "ZEL_FORWARD_TEST_PW";
    Secrets secrets;
    std::string error;
    EXPECT_FALSE(LoadSecrets(options, secrets, error));
    EXPECT_NE(error.find("ZEL_FORWARD_TEST_PW"), std::string::npos);
}

TEST_F(SecretsTest, TokenIsTheWholeFileLessOneLineEnd) {
    // Only one line end is removed: "tok\n\n" keeps its first newline, and newlines inside the
    // token stay.
    const struct {
        const char* content;
        const char* expected;
    } cases[] = {{"tok\n", "tok"}, {"tok\r\n", "tok"}, {"tok", "tok"}, {"two\nlines\n", "two\nlines"},
                 {"tok\n\n", "tok\n"}};
    int index = 0;
    for (const auto& c : cases) {
        std::string token;
        std::string error;
        ASSERT_TRUE(ReadTokenFile(Write("token" + std::to_string(index++), c.content), token, error)) << error;
        EXPECT_EQ(token, c.expected);
    }
    std::string token;
    std::string error;
    EXPECT_FALSE(ReadTokenFile(Write("empty-token", "\r\n"), token, error));
}

TEST_F(SecretsTest, OversizeTokenIsRefused) {
    ForwardOptions options;
    // One byte over the limit of 65535, while the file written further down has exactly that size
    // and must load.
    options.tokenFile = Write("big", std::string(65536, 't'));
    Secrets secrets;
    std::string error;
    EXPECT_FALSE(LoadSecrets(options, secrets, error));
    EXPECT_NE(error.find("65535"), std::string::npos);
    options.tokenFile = Write("max", std::string(65535, 't'));
    EXPECT_TRUE(LoadSecrets(options, secrets, error)) << error;
}

}  // namespace
}  // namespace zelforward
