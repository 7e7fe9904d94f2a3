// zel-server against clients that lie in their init message: each is refused
// with its reason and a log line, and the forbidden destination never sees a
// connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ServerProcess.h"
#include "TestDestination.h"
#include "TunnelTestClient.h"
#include "support/SecretRegistry.h"

namespace zeltest {
namespace {

constexpr const char* kToken = "lying-client-token-8061";
// After a refusal, how long a forbidden destination is watched for a late connect.
constexpr int kWatchMs = 200;

std::string Header(uint16_t type, uint16_t length) {
    std::string out(kWireMagic, 8);
    PutU16(out, type);
    PutU16(out, length);
    return out;
}

// A first-connect init whose address length field says `claimed` for the text `ip`.
std::string InitClaimingLength(uint16_t port, const std::string& ip, uint16_t claimed) {
    std::string body;
    body += '\1';
    PutU64(body, 0);
    body += '\0';
    PutU16(body, port);
    PutU16(body, claimed);
    body += ip;
    return Header(kWireInit, static_cast<uint16_t>(body.size())) + body;
}

class ServerLyingInitTest : public ::testing::Test {
protected:
    void SetUp() override {
        tokenPath_ = "/tmp/zel-server-lying-token-" + std::to_string(::getpid());
        std::FILE* file = std::fopen(tokenPath_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(kToken, file);
        std::fclose(file);
        SecretRegistry::Register(kToken);
        // Only `allowed` is admitted: one address, one port.
        server_.reset(new ServerProcess({"--listen", "127.0.0.1:0", "--allow",
                                         "127.0.0.1/32:" + std::to_string(allowed_.Port()), "--token-file",
                                         tokenPath_, "--resume-window", "5"}));
        ASSERT_TRUE(server_->Started());
    }
    void TearDown() override {
        server_.reset();
        std::remove(tokenPath_.c_str());
    }
    InitMessage Init(const std::string& ip, uint16_t port) const {
        InitMessage init = FirstConnect(port, false, ip);
        init.hasTail = true;
        init.tail = kToken;
        return init;
    }
    // Sends bytes as the whole first message; the close reason the server answers.
    std::optional<std::string> Refusal(const std::string& bytes) {
        LoopbackClient client("127.0.0.1", server_->Port());
        EXPECT_TRUE(client.WriteAll(bytes));
        const auto reason = ReadCloseReason(client);
        EXPECT_TRUE(client.WaitForClose());
        return reason;
    }
    void ExpectNoConnections() {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMs));
        EXPECT_EQ(allowed_.Connections(), 0u);
        EXPECT_EQ(forbidden_.Connections(), 0u);
    }

    TestDestination allowed_{TestDestination::Mode::kEcho};
    TestDestination forbidden_{TestDestination::Mode::kEcho};
    std::string tokenPath_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerLyingInitTest, LiesAboutTheDestinationOrTheTokenAreRefused) {
    const uint16_t good = allowed_.Port();
    const uint16_t bad = forbidden_.Port();
    InitMessage noToken = Init("127.0.0.1", good);
    noToken.hasTail = false;
    InitMessage emptyToken = Init("127.0.0.1", good);
    emptyToken.tail = "";
    InitMessage shortToken = Init("127.0.0.1", good);
    shortToken.tail = std::string(kToken).substr(0, 10);
    InitMessage longToken = Init("127.0.0.1", good);
    longToken.tail = std::string(kToken) + "x";
    InitMessage otherToken = Init("127.0.0.1", good);
    otherToken.tail = std::string(kToken);
    otherToken.tail.back() ^= 1;
    struct Case {
        const char* what;
        std::string bytes;
        std::string reason;
        std::string logged;
    };
    const Case cases[] = {
        {"port outside the rule", EncodeInit(Init("127.0.0.1", bad)), "destination not allowed", "not allowed"},
        {"address outside the rule", EncodeInit(Init("127.0.0.2", good)), "destination not allowed", "not allowed"},
        {"mapped IPv6, dotted", EncodeInit(Init("::ffff:127.0.0.1", bad)), "destination not allowed", "not allowed"},
        {"mapped IPv6, hex", EncodeInit(Init("::ffff:7f00:2", good)), "destination not allowed", "not allowed"},
        {"mapped IPv6, long form", EncodeInit(Init("0:0:0:0:0:ffff:127.0.0.2", good)), "destination not allowed",
         "not allowed"},
        {"IPv6 loopback", EncodeInit(Init("::1", good)), "destination not allowed", "not allowed"},
        {"octal-looking address", EncodeInit(Init("0177.0.0.1", good)), "", "refused"},
        {"address as one number", EncodeInit(Init("2130706433", good)), "bad destination address", "bad destination"},
        {"host name", EncodeInit(Init("localhost", good)), "bad destination address", "bad destination"},
        {"port 0", EncodeInit(Init("127.0.0.1", 0)), "bad destination address", "bad destination"},
        {"format directives", EncodeInit(Init("%s%n%x%p%s%n", good)), "bad destination address",
         "bad destination '%s%n%x%p%s%n'"},
        {"length cuts the address", InitClaimingLength(good, "127.0.0.1", 4), "", "bad init message"},
        {"length past the message", InitClaimingLength(good, "127.0.0.1", 40), "", "bad init message"},
        {"no token", EncodeInit(noToken), "invalid token", "missing token"},
        {"empty token", EncodeInit(emptyToken), "invalid token", "wrong token"},
        {"short token", EncodeInit(shortToken), "invalid token", "wrong token"},
        {"long token", EncodeInit(longToken), "invalid token", "wrong token"},
        {"other token", EncodeInit(otherToken), "invalid token", "wrong token"},
        {"right token, forbidden port", EncodeInit(Init("127.0.0.1", bad)), "destination not allowed", "not allowed"},
    };
    for (const Case& c : cases) {
        const size_t before = server_->CountInLog(c.logged);
        const auto reason = Refusal(c.bytes);
        ASSERT_TRUE(reason) << c.what;
        if (c.reason.empty()) {
            EXPECT_FALSE(reason->empty()) << c.what;
        } else {
            EXPECT_EQ(*reason, c.reason) << c.what;
        }
        EXPECT_TRUE(server_->WaitForLog(c.logged)) << c.what;
        EXPECT_GT(server_->CountInLog(c.logged), before) << c.what;
    }
    ExpectNoConnections();
}

// The identity is what a resume presents; one that the server did not give
// out, or gave to a session that ended, resumes nothing, and a resume that
// names another destination never reaches it.
TEST_F(ServerLyingInitTest, ResumesOfSessionsNotOwnedAreRefused) {
    std::string id;
    {
        LoopbackClient first("127.0.0.1", server_->Port());
        ASSERT_TRUE(first.WriteAll(EncodeInit(Init("127.0.0.1", allowed_.Port())) + "ping"));
        const auto ack = ReadInitAck(first);
        ASSERT_TRUE(ack);
        id = ack->sessionId;
        EXPECT_EQ(first.ReadExactly(4), "ping");
        first.Reset();
    }
    std::string guessed = id;
    guessed.back() = guessed.back() == '0' ? '1' : '0';
    const std::string cases[] = {guessed, id.substr(0, 16), id + "00", std::string(32, '0')};
    for (const std::string& lie : cases) {
        LoopbackClient client("127.0.0.1", server_->Port());
        ASSERT_TRUE(client.WriteAll(EncodeInit(Resume(allowed_.Port(), lie, 0))));
        EXPECT_EQ(ReadCloseReason(client), "unknown session") << lie;
    }
    // The owner's identity, with another destination in the message: the
    // session goes on to where it was admitted, never elsewhere.
    LoopbackClient resumed("127.0.0.1", server_->Port());
    ASSERT_TRUE(resumed.WriteAll(EncodeInit(Resume(forbidden_.Port(), id, 4)) + "pong"));
    const auto ack = ReadInitAck(resumed);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->sessionId, id);
    EXPECT_EQ(resumed.ReadExactly(4), "pong");
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMs));
    EXPECT_EQ(forbidden_.Connections(), 0u);
    EXPECT_EQ(allowed_.Connections(), 1u);
}

}  // namespace
}  // namespace zeltest
