// zel-server against clients that lie in their init message: each is refused
// with its reason and a log line, and the forbidden destination never sees a
// connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ServerProcess.h"
#include "TestDestination.h"
#include "TunnelTestClient.h"
#include "support/SecretRegistry.h"

namespace zeltest {
namespace {

// Starts a server process whose allow rule admits one address and port, then plays clients over
// loopback sockets whose first message is wrong in one chosen way. The fixture owns the server,
// its token file and two listening destinations, one admitted and one not. The tests build a
// correct message with Init or Resume, spoil one field, send it on a fresh connection, and compare
// the close reason with what is expected. The server's log grows through a whole test, so the
// checks on it compare counts taken before and after a case. The destinations' connection counts
// come last, because they show what the server did and not what it said.
constexpr const char* kToken = "lying-client-token-8061";
// After a refusal, how long a forbidden destination is watched for a late connect.
constexpr int kWatchMs = 200;

// The length is whatever the caller passes and is not checked against a body, so the caller
// decides whether it is true.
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
    // Appended as a char, because a string literal holding only a NUL would append nothing.
    body += '\0';
    PutU16(body, port);
    PutU16(body, claimed);
    body += ip;
    return Header(kWireInit, static_cast<uint16_t>(body.size())) + body;
}

class ServerLyingInitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from overwriting each
        // other's token file.
        tokenPath_ = "/tmp/zel-server-lying-token-" + std::to_string(::getpid());
        std::FILE* file = std::fopen(tokenPath_.c_str(), "w");
        // A fatal failure here makes gtest skip the test body but still run TearDown, where
        // resetting an empty server_ does nothing.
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
        // The server goes before the file it was told to read its token from.
        server_.reset();
        std::remove(tokenPath_.c_str());
    }
    // A first connect with the right token, which the tests then spoil. The address is a
    // std::string so that a NUL inside it survives.
    InitMessage Init(const std::string& ip, uint16_t port) const {
        InitMessage init = FirstConnect(port, false, ip);
        init.hasTail = true;
        init.tail = kToken;
        return init;
    }
    // Sends bytes as the whole first message; the close reason the server answers.
    std::optional<std::string> Refusal(const std::string& bytes) {
        LoopbackClient client("127.0.0.1", server_->Port());
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(client.WriteAll(bytes));
        const auto reason = ReadCloseReason(client);
        // The client is still open here, so the close waited for has to come from the server.
        EXPECT_TRUE(client.WaitForClose());
        return reason;
    }
    void ExpectNoConnections() {
        // The wait comes before the counts are read; a connect made just after the refusal would
        // be missed otherwise.
        std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMs));
        EXPECT_EQ(allowed_.Connections(), 0u);
        EXPECT_EQ(forbidden_.Connections(), 0u);
    }

    // Constructed before SetUp runs, because its port becomes part of the allow rule.
    TestDestination allowed_{TestDestination::Mode::kEcho};
    // Really listens, so a connection the server wrongly made would succeed and be counted.
    TestDestination forbidden_{TestDestination::Mode::kEcho};
    std::string tokenPath_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerLyingInitTest, LiesAboutTheDestinationOrTheTokenAreRefused) {
    const uint16_t good = allowed_.Port();
    const uint16_t bad = forbidden_.Port();
    InitMessage noToken = Init("127.0.0.1", good);
    // No token field at all, which the log tells apart from a field that is present but empty.
    noToken.hasTail = false;
    InitMessage emptyToken = Init("127.0.0.1", good);
    emptyToken.tail = "";
    InitMessage shortToken = Init("127.0.0.1", good);
    // The first 10 of the token's 23 characters: a comparison that stops at the length sent would
    // accept it.
    shortToken.tail = std::string(kToken).substr(0, 10);
    InitMessage longToken = Init("127.0.0.1", good);
    // The opposite case: a comparison that stops at the length of the real token would accept it.
    longToken.tail = std::string(kToken) + "x";
    InitMessage otherToken = Init("127.0.0.1", good);
    otherToken.tail = std::string(kToken);
    // Flips the lowest bit of the last character, so 8061 becomes 8060: the length is right and
    // only the final byte differs.
    otherToken.tail.back() ^= 1;
    // An empty reason stands for any reason that is not empty.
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
        // The parse of the text would stop at the NUL and admit 127.0.0.1.
        {"bytes after a NUL", EncodeInit(Init(std::string("127.0.0.1\0x", 11), good)), "bad destination address",
         "bad destination '127.0.0.1\\x00x'"},
        {"allowed address after a NUL", EncodeInit(Init(std::string("127.0.0.2\0" "127.0.0.1", 19), good)),
         "bad destination address", "bad destination '127.0.0.2\\x00127.0.0.1'"},
    };
    for (const Case& c : cases) {
        // Several cases share a log text, so an earlier case may already have written it; the
        // count makes the check below ask for a new line.
        const size_t before = server_->CountInLog(c.logged);
        const auto reason = Refusal(c.bytes);
        // Fatal, because the lines below dereference the reason.
        ASSERT_TRUE(reason) << c.what;
        if (c.reason.empty()) {
            EXPECT_FALSE(reason->empty()) << c.what;
        } else {
            EXPECT_EQ(*reason, c.reason) << c.what;
        }
        EXPECT_TRUE(server_->WaitForLog(c.logged)) << c.what;
        EXPECT_GT(server_->CountInLog(c.logged), before) << c.what;
    }
    // The connection counts add up over the whole test, so one wait at the end covers all the
    // cases.
    ExpectNoConnections();
}

// Without the token a client learns nothing about the destinations: every
// answer is the same bytes, whatever it names.
TEST_F(ServerLyingInitTest, WithoutTheTokenEveryDestinationGetsTheSameAnswer) {
    const uint16_t good = allowed_.Port();
    // With the right token these would fare differently: the first is admitted, others are not
    // allowed, and others are bad addresses. A server that looked at the destination before the
    // token would show that difference here.
    const std::pair<std::string, uint16_t> destinations[] = {
        {"127.0.0.1", good},       {"127.0.0.1", forbidden_.Port()}, {"127.0.0.2", good},
        {"::1", good},             {"localhost", good},              {std::string("127.0.0.1\0x", 11), good},
        {"127.0.0.1", 0},
    };
    std::string otherToken = kToken;
    otherToken.back() ^= 1;
    // One round without a token field and one with a wrong token of the right length. The
    // reference answer starts afresh in each round.
    for (const bool withWrongToken : {false, true}) {
        std::optional<std::string> first;
        for (const auto& destination : destinations) {
            InitMessage init = Init(destination.first, destination.second);
            init.hasTail = withWrongToken;
            init.tail = withWrongToken ? otherToken : "";
            LoopbackClient client("127.0.0.1", server_->Port());
            ASSERT_TRUE(client.WriteAll(EncodeInit(init)));
            std::string answer;
            EXPECT_TRUE(client.ReadUntilEof(answer)) << destination.first;
            // substr throws when its start lies past the end. The min turns an answer shorter than
            // the header into an empty body, which fails the comparison instead of ending the test
            // with an exception.
            EXPECT_EQ(ParseCloseBody(answer.substr(std::min(answer.size(), kWireHeaderSize))), "invalid token")
                << destination.first << ":" << destination.second;
            if (!first) first = answer;
            EXPECT_EQ(answer, *first) << destination.first << ":" << destination.second;
        }
    }
    ExpectNoConnections();
}

// A resume belongs to the client that opened the session: one that knows
// the identity (stolen, say) but names another destination, or lacks the
// token, or presents another one, is answered like an unknown session, gets
// no byte of the session's stream, and leaves the owner's live connection
// as it was. So does an identity the server never gave out.
TEST_F(ServerLyingInitTest, ResumesOfSessionsNotOwnedAreRefused) {
    const uint16_t good = allowed_.Port();
    LoopbackClient owner("127.0.0.1", server_->Port());
    // The payload follows the init in the same write, before any ack, and the echo proves that the
    // session is live before others try to take it.
    ASSERT_TRUE(owner.WriteAll(EncodeInit(Init("127.0.0.1", good)) + "ping"));
    const auto opened = ReadInitAck(owner);
    ASSERT_TRUE(opened);
    const std::string id = opened->sessionId;
    EXPECT_EQ(owner.ReadExactly(4), "ping");

    std::string guessed = id;
    // Picks a digit that is sure to differ, so the guess has the right length and form but is not
    // the owner's identity.
    guessed.back() = guessed.back() == '0' ? '1' : '0';
    std::string otherToken = kToken;
    otherToken.back() ^= 1;
    const auto resume = [](uint16_t port, const std::string& identity, const std::string& ip = "127.0.0.1") {
        // Position 0 asks for the stream from its first byte, so a resume wrongly accepted would
        // have the echoed ping to hand over.
        InitMessage init = Resume(port, identity, 0);
        init.destIp = ip;
        return init;
    };
    // A resume carries its token in the extra field, not in the tail that first connects use. The
    // init is taken by value, so the caller's copy keeps its fields.
    const auto withExtra = [](InitMessage init, const std::string& extra) {
        init.hasResumeExtra = true;
        init.resumeExtra = extra;
        return EncodeInit(init);
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string logged;
    };
    // The client is told the same thing in each case; only the log says which check failed. The
    // cut and extended identities rule out a match on a prefix.
    const Case cases[] = {
        {"another port", withExtra(resume(forbidden_.Port(), id), kToken), "of another destination"},
        {"another address", withExtra(resume(good, id, "127.0.0.2"), kToken), "of another destination"},
        {"address with bytes after a NUL", withExtra(resume(good, id, std::string("127.0.0.1\0x", 11)),
                                                                  kToken),
         "of another destination"},
        {"no token", EncodeInit(resume(good, id)), "without its token"},
        {"empty token", withExtra(resume(good, id), ""), "with a wrong token"},
        {"other token", withExtra(resume(good, id), otherToken), "with a wrong token"},
        {"guessed identity", withExtra(resume(good, guessed), kToken), "unknown session"},
        {"identity cut", withExtra(resume(good, id.substr(0, 16)), kToken), "unknown session"},
        {"identity extended", withExtra(resume(good, id + "00"), kToken), "unknown session"},
        {"zero identity", withExtra(resume(good, std::string(32, '0')), kToken), "unknown session"},
    };
    for (const Case& c : cases) {
        const size_t before = server_->CountInLog(c.logged);
        LoopbackClient attacker("127.0.0.1", server_->Port());
        ASSERT_TRUE(attacker.WriteAll(c.bytes));
        // The very first message has to be the close: an init ack before it would mean that the
        // resume had been accepted.
        const auto message = ReadServerMessage(attacker);
        ASSERT_TRUE(message) << c.what;
        EXPECT_EQ(message->type, kWireClose) << c.what;
        EXPECT_EQ(ParseCloseBody(message->body), "unknown session") << c.what;
        std::string after;
        EXPECT_TRUE(attacker.ReadUntilEof(after)) << c.what;
        EXPECT_EQ(after, "") << c.what << ": bytes of the session reached the attacker";
        EXPECT_TRUE(server_->WaitForLog(c.logged)) << c.what;
        // Exactly one new line, so a single attempt is neither logged twice nor under another
        // case's text.
        EXPECT_EQ(server_->CountInLog(c.logged), before + 1) << c.what;
    }
    // The owner's connection was never touched: it relays on.
    ASSERT_TRUE(owner.WriteAll("pong"));
    EXPECT_EQ(owner.ReadExactly(4), "pong");
    EXPECT_EQ(server_->CountInLog("resumes while the old connection is open"), 0u);
    // Looks for the identity in full; a shortened form in the log would pass.
    EXPECT_EQ(server_->Log().find(id), std::string::npos) << "the whole identity reached the log";

    // The owner itself resumes with the destination and the token.
    owner.Reset();
    LoopbackClient resumed("127.0.0.1", server_->Port());
    // Position 8 is ping plus pong, all that the owner has received. Nothing is due again, so the
    // next bytes back must be the echo of more.
    ASSERT_TRUE(resumed.WriteAll(withExtra(Resume(good, id, 8), kToken) + "more"));
    const auto ack = ReadInitAck(resumed);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->sessionId, id);
    EXPECT_EQ(resumed.ReadExactly(4), "more");
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMs));
    EXPECT_EQ(forbidden_.Connections(), 0u);
    // Still one connection after the resume: the session kept the one the owner's first connect
    // had made.
    EXPECT_EQ(allowed_.Connections(), 1u);
}

}  // namespace
}  // namespace zeltest
