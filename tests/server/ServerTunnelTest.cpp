// The zel-server binary against a client that speaks the protocol by hand.

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

#include "ServerProcess.h"
#include "TestDestination.h"
#include "TunnelTestClient.h"
#include "support/Payload.h"
#include "support/SecretRegistry.h"

namespace zeltest {
namespace {

constexpr const char* kLoopbackRule = "127.0.0.0/8";

// Port 0 lets the system pick a free port, which the tests then take from the server's log. The
// loopback rule is needed because a server without rules refuses all destinations; extra arguments
// come behind it and can add further rules.
std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--allow", kLoopbackRule};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The bytes in behind go out in the same write as the init, so the server may read both at once
// and has to split them where the init ends.
LoopbackClient Connect(const ServerProcess& server, const InitMessage& init, const std::string& behind = "") {
    LoopbackClient client("127.0.0.1", server.Port());
    EXPECT_TRUE(client.Connected());
    EXPECT_TRUE(client.WriteAll(EncodeInit(init) + behind));
    return client;
}

bool IsHex32(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Writes on a thread of its own so a test can read the echo meanwhile.
class Writer {
public:
    // The thread holds a reference to the client and this object's address: the client must
    // outlive the thread, the Writer must stay where it was built, and Join has to run before it
    // is destroyed, since destroying a joinable std::thread terminates the program.
    Writer(LoopbackClient& client, std::string bytes)
        : thread_([&client, bytes = std::move(bytes), this] { ok_ = client.WriteAll(bytes, 10000); }) {}
    bool Join() {
        // ok_ is read after the join, which makes the thread's write to it visible without a lock.
        thread_.join();
        return ok_;
    }

private:
    // Declared before thread_, so it is initialized before the thread that writes it can start.
    bool ok_ = false;
    std::thread thread_;
};

class ServerRelayTest : public ::testing::TestWithParam<Family> {};

TEST_P(ServerRelayTest, InitReassembledThenInitAckThenRelayBothWays) {
    TestDestination echo(TestDestination::Mode::kEcho);
    // The listeners' ports are kept in the order of the log lines, and the test takes index 0 as
    // the IPv4 listener and 1 as the IPv6 one.
    ServerProcess server({"--listen", "127.0.0.1:0", "--listen", "[::1]:0", "--allow", kLoopbackRule});
    ASSERT_TRUE(server.Started());
    EXPECT_NE(server.Log().find(", 4 thread(s)"), std::string::npos) << "test servers run several loops";
    const bool v4 = GetParam() == Family::IPv4;
    LoopbackClient client(LoopbackText(GetParam()), server.Port(v4 ? 0 : 1));
    ASSERT_TRUE(client.Connected());

    // The init in three writes, the last one with relayed bytes behind it.
    const std::string init = EncodeInit(FirstConnect(echo.Port()));
    // The first cut falls inside the 8-byte magic. The second, at byte 20, is 8 bytes into the
    // body behind the 12-byte header, so both the header and the body arrive in parts.
    for (const std::string& piece : {init.substr(0, 5), init.substr(5, 15), init.substr(20) + "early"}) {
        ASSERT_TRUE(client.WriteAll(piece));
        // The pause makes it likely that the pieces arrive in separate reads instead of being
        // joined on the way.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const auto ack = ReadInitAck(client);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->firstConnect, 1);
    // The count is 0 although "early" came along with the init: bytes behind the init are not part
    // of what this ack reports.
    EXPECT_EQ(ack->byteReceived, 0u);
    EXPECT_EQ(ack->directChannel, 0);
    EXPECT_TRUE(IsHex32(ack->sessionId)) << ack->sessionId;
    ASSERT_TRUE(ack->hasPublicAddr);
    // The server reports the address it sees the client come from. Over loopback nothing
    // translates it, so it equals the client socket's own end.
    EXPECT_EQ(ack->publicIp, LocalIp(client.Fd()));
    EXPECT_EQ(ack->publicPort, LocalPort(client.Fd()));

    Payload payload(Payload::SeedForTest());
    const std::string bytes = payload.Bytes(300000);
    // The echo comes back while the client is still writing. Writing everything before reading
    // could fill the buffers in both directions and leave both sides waiting.
    Writer writer(client, bytes);
    std::string echoed;
    EXPECT_TRUE(client.ReadExactly(5 + bytes.size(), echoed, 10000));
    EXPECT_TRUE(writer.Join());
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing 300000 bytes, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(echoed == "early" + bytes) << "echo differs, " << echoed.size() << " bytes";

    // SIGUSR1 makes the server log its counters; the connection is still open, so one active
    // session is expected.
    server.Signal(SIGUSR1);
    EXPECT_TRUE(server.WaitForLog("stats: sessions active 1 (detached 0), total 1"));
    // Stopping here lets the test check the status and the last log line; the destructor then
    // finds the server already stopped.
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Log().find("INFO stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Families, ServerRelayTest, ::testing::Values(Family::IPv4, Family::IPv6));

// A destination named by an IPv6 address is reached over IPv6: the echo
// listens on ::1 only.
TEST(ServerDestinationTest, Ipv6DestinationIsConnectedAndRelayedBothWays) {
    TestDestination echo(TestDestination::Mode::kEcho, {}, Family::IPv6);
    ServerProcess server(Args({"--allow", "::1/128"}));
    ASSERT_TRUE(server.Started());
    // The tunnel itself runs over IPv4, so this also shows that the families of tunnel and
    // destination are independent.
    LoopbackClient client = Connect(server, FirstConnect(echo.Port(), false, "::1"));
    const auto ack = ReadInitAck(client);
    ASSERT_TRUE(ack) << server.Log();
    const std::string bytes = Payload(Payload::SeedForTest()).Bytes(200000);
    Writer writer(client, bytes);
    std::string echoed;
    EXPECT_TRUE(client.ReadExactly(bytes.size(), echoed, 10000));
    EXPECT_TRUE(writer.Join());
    EXPECT_TRUE(echoed == bytes) << "echo differs, " << echoed.size() << " bytes";
    EXPECT_EQ(echo.Connections(), 1u);
}

TEST(ServerAccessTest, DestinationsAreAdmittedOnlyByARule) {
    TestDestination echo(TestDestination::Mode::kEcho);
    const std::string port = std::to_string(echo.Port());
    struct Case {
        std::vector<std::string> rules;
        std::string destIp;
        bool admitted;
    };
    const Case cases[] = {
        {{}, "127.0.0.1", false},
        {{"--allow", "127.0.0.0/8"}, "127.0.0.1", true},
        {{"--allow", "10.0.0.0/8", "--allow", "127.0.0.1:" + port}, "127.0.0.1", true},
        {{"--allow", "127.0.0.0/8:1-1023"}, "127.0.0.1", false},
        {{"--allow", "10.0.0.0/8"}, "127.0.0.1", false},
        {{"--allow", "127.0.0.0/8"}, "::ffff:127.0.0.1", true},
        {{"--allow", "10.0.0.0/8"}, "::ffff:127.0.0.1", false},
        {{"--allow", "::1/128"}, "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.rules.begin(), c.rules.end());
        ServerProcess server(args);
        ASSERT_TRUE(server.Started());
        LoopbackClient client = Connect(server, FirstConnect(echo.Port(), false, c.destIp));
        const auto message = ReadServerMessage(client);
        ASSERT_TRUE(message) << c.destIp;
        if (c.admitted) {
            // For an admitted destination the first message is the init ack; a refused one gets a
            // close message in its place, with no ack before it.
            EXPECT_EQ(message->type, kWireInitAck) << c.destIp << " " << message->body;
            continue;
        }
        ASSERT_EQ(message->type, kWireClose) << c.destIp;
        EXPECT_EQ(ParseCloseBody(message->body), "destination not allowed");
        EXPECT_TRUE(client.WaitForClose());
        EXPECT_TRUE(server.WaitForLog("not allowed")) << c.destIp;
    }
}

TEST(ServerAccessTest, FirstConnectNeedsTheTokenWhichNeverReachesTheLog) {
    // The process id in the name keeps test runs at the same time from sharing a token file.
    const std::string tokenPath = "/tmp/zel-server-test-token-" + std::to_string(::getpid());
    {
        std::FILE* file = std::fopen(tokenPath.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // The line break at the end of the file is not part of the token: the client's tail is
        // accepted without it.
        std::fputs("hunter2-secret\n", file);
        // Once registered, the token is also searched for in the log when the ServerProcess is
        // destroyed.
        SecretRegistry::Register("hunter2-secret");
        std::fclose(file);
    }
    TestDestination echo(TestDestination::Mode::kEcho);
    // With --verbose the server logs more, which gives a leaked token more places to show up.
    ServerProcess server(Args({"--token-file", tokenPath, "--verbose"}));
    ASSERT_TRUE(server.Started());
    struct Case {
        bool hasTail;
        std::string tail;
        bool accepted;
    };
    // An empty tail and no tail at all are different messages on the wire, and both are refused
    // when a token is required. The right token comes last, so it also shows that four refusals do
    // not block the next client.
    const Case cases[] = {
        {true, "hunter2-secreT", false}, {true, "hunter2-secret-and-more", false}, {true, "", false},
        {false, "", false},              {true, "hunter2-secret", true},
    };
    for (const Case& c : cases) {
        InitMessage init = FirstConnect(echo.Port());
        init.hasTail = c.hasTail;
        init.tail = c.tail;
        LoopbackClient client = Connect(server, init);
        const auto message = ReadServerMessage(client);
        ASSERT_TRUE(message) << c.tail;
        if (c.accepted) {
            EXPECT_EQ(message->type, kWireInitAck);
        } else {
            ASSERT_EQ(message->type, kWireClose) << c.tail;
            EXPECT_EQ(ParseCloseBody(message->body), "invalid token");
        }
    }
    EXPECT_TRUE(server.WaitForLog("session ")) << "the right token opened no session";
    // One line for each of the four refused cases, none for the accepted one.
    EXPECT_EQ(server.CountInLog("token for destination"), 4u);
    // The server is stopped before the log is searched, so lines written during the shutdown are
    // covered too.
    server.Stop();
    EXPECT_EQ(server.Log().find("hunter2"), std::string::npos);
    std::remove(tokenPath.c_str());
}

TEST(ServerResumeTest, FaultDropMidTransferThenResumeDeliversEverything) {
    TestDestination echo(TestDestination::Mode::kEcho);
    // The drop comes after 100000 bytes, well inside the 400000 the test sends, so both directions
    // are cut with data still on the way.
    ServerProcess server(Args({"--fault-drop-after", "100000"}));
    ASSERT_TRUE(server.Started());
    Payload payload(Payload::SeedForTest());
    const std::string bytes = payload.Bytes(400000);

    LoopbackClient first = Connect(server, FirstConnect(echo.Port()));
    const auto ack = ReadInitAck(first);
    ASSERT_TRUE(ack);
    Writer writer(first, bytes);
    std::string received;
    first.ReadUntilEof(received, 10000);  // ends with the drop
    // The result is ignored, because the drop may well make the write fail. The join still has to
    // come before the close, as the thread uses this client.
    writer.Join();
    first.Close();
    ASSERT_TRUE(server.WaitForLog("fault injection: dropping the tunnel connection"));
    // Guards the test itself: had the whole echo arrived, there would be nothing left to resume.
    ASSERT_LT(received.size(), bytes.size());
    EXPECT_EQ(received, bytes.substr(0, received.size()));

    // The client names the number of echoed bytes it holds, and the server continues its stream
    // from there.
    LoopbackClient second = Connect(server, Resume(echo.Port(), ack->sessionId, received.size()));
    const auto resumed = ReadInitAck(second);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->sessionId, ack->sessionId);
    // The server cannot hold less than it echoed, nor more than was written.
    ASSERT_GE(resumed->byteReceived, received.size());
    ASSERT_LE(resumed->byteReceived, bytes.size());
    // The two directions resume at their own positions. If the client holds 60000 echoed bytes and
    // the server reports 90000 received, the client writes from 90000 on and reads the 340000
    // bytes from 60000 on.
    Writer rest(second, bytes.substr(resumed->byteReceived));
    std::string tail;
    EXPECT_TRUE(second.ReadExactly(bytes.size() - received.size(), tail, 10000));
    EXPECT_TRUE(rest.Join());
    EXPECT_TRUE(received + tail == bytes) << "stream differs after the resume";
    // The second connection also carries more than 100000 bytes, yet the drop happens once per
    // server run; otherwise the resumed transfer could not finish.
    EXPECT_EQ(server.CountInLog("fault injection: dropping"), 1u);
    EXPECT_TRUE(server.WaitForLog("resumed by"));
}

// The history keeps --history-bytes on top of what the tunnel's kernel
// holds unacknowledged (nothing, once the client has read everything): a
// resume point deeper than that is lost.
TEST(ServerResumeTest, ResumePointsOutsideTheHistoryLoseTheSession) {
    constexpr size_t kStream = 8u << 20;
    TestDestination echo(TestDestination::Mode::kEcho);
    struct Case {
        std::string historyBytes;
        uint64_t resumeAt;
        bool resumable;
    };
    // The stream is 8388608 bytes long. With a history of 1000 the oldest position that must still
    // work is 8387608, and with 307200 it is 8081408; both are tried exactly at that edge.
    const Case cases[] = {
        {"307200", kStream + 1, false},   // more than was ever sent
        {"1000", 0, false},               // older than the history keeps
        {"1000", kStream - 1000, true},   // within what it keeps
        {"307200", kStream - 307200, true},
    };
    Payload payload(Payload::SeedForTest());
    const std::string bytes = payload.Bytes(kStream);
    for (const Case& c : cases) {
        ServerProcess server(Args({"--history-bytes", c.historyBytes}));
        ASSERT_TRUE(server.Started());
        LoopbackClient first = Connect(server, FirstConnect(echo.Port()));
        const auto ack = ReadInitAck(first);
        ASSERT_TRUE(ack);
        Writer writer(first, bytes);
        std::string echoed;
        // Reading the whole echo before the reset leaves nothing unacknowledged in the kernel, so
        // that the history alone decides what can be resumed.
        ASSERT_TRUE(first.ReadExactly(bytes.size(), echoed, 20000));
        ASSERT_TRUE(writer.Join());
        ASSERT_TRUE(echoed == bytes);
        first.Reset();
        // Waiting for this line makes sure the server has noticed the loss before the resume
        // arrives.
        ASSERT_TRUE(server.WaitForLog("tunnel connection lost"));

        LoopbackClient second = Connect(server, Resume(echo.Port(), ack->sessionId, c.resumeAt));
        if (c.resumable) {
            const auto resumed = ReadInitAck(second);
            ASSERT_TRUE(resumed);
            // The server already has the client's whole stream, so after this resume data flows
            // towards the client alone.
            EXPECT_EQ(resumed->byteReceived, bytes.size());
            EXPECT_TRUE(second.ReadExactly(bytes.size() - c.resumeAt) == bytes.substr(c.resumeAt)) << c.resumeAt;
            continue;
        }
        EXPECT_EQ(ReadCloseReason(second), "data lost") << c.resumeAt;
        EXPECT_TRUE(server.WaitForLog(": data lost"));
        // A lost session is forgotten.
        LoopbackClient third = Connect(server, Resume(echo.Port(), ack->sessionId, bytes.size()));
        EXPECT_EQ(ReadCloseReason(third), "unknown session");
    }
}

TEST(ServerResumeTest, UnknownIdentityIsRefused) {
    ServerProcess server(Args());
    ASSERT_TRUE(server.Started());
    // The id has the right form, 32 lower-case hex digits, but this server has not opened any
    // session.
    LoopbackClient client = Connect(server, Resume(9, "00112233445566778899aabbccddeeff", 0));
    EXPECT_EQ(ReadCloseReason(client), "unknown session");
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_TRUE(server.WaitForLog("resume of an unknown session"));
}

// An instance's ids carry its name, and a resume finds its session by the
// whole id: the same random part under another instance's name is unknown.
TEST(ServerResumeTest, InstanceNamesItsIdsAndResumesByTheWholeId) {
    TestDestination echo(TestDestination::Mode::kEcho);
    ServerProcess server(Args({"--instance", "east-1"}));
    ASSERT_TRUE(server.Started());
    // Four bytes go each way before the connection is lost, so both positions stand at 4 when the
    // session is resumed.
    LoopbackClient first = Connect(server, FirstConnect(echo.Port()), "ping");
    const auto ack = ReadInitAck(first);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->sessionId.rfind("east-1.", 0), 0u) << ack->sessionId;
    const std::string random = ack->sessionId.substr(7);
    EXPECT_TRUE(IsHex32(random)) << ack->sessionId;
    ASSERT_TRUE(first.ReadExactly(4) == "ping");
    first.Reset();
    ASSERT_TRUE(server.WaitForLog("tunnel connection lost"));

    // Tried are the random part alone, a name of another length, and one that differs from east-1
    // in its last character.
    for (const std::string& other : {random, "west." + random, "east-2." + random}) {
        LoopbackClient stranger = Connect(server, Resume(echo.Port(), other, 4));
        EXPECT_EQ(ReadCloseReason(stranger), "unknown session") << other;
    }
    // The refused attempts before must not have harmed the real session. "pong" travels behind the
    // resume message and is not yet counted in the 4 bytes the ack reports.
    LoopbackClient second = Connect(server, Resume(echo.Port(), ack->sessionId, 4), "pong");
    const auto resumed = ReadInitAck(second);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->sessionId, ack->sessionId);
    EXPECT_EQ(resumed->byteReceived, 4u);
    EXPECT_TRUE(second.ReadExactly(4) == "pong");
    EXPECT_TRUE(server.WaitForLog("session east-1."));
}

TEST(ServerResumeTest, DetachedSessionClosesItsDestinationAfterTheResumeWindow) {
    TestDestination sink(TestDestination::Mode::kRecord);
    // A window of 0.3 seconds keeps the test short; nobody resumes within it.
    ServerProcess server(Args({"--resume-window", "0.3"}));
    ASSERT_TRUE(server.Started());
    LoopbackClient client = Connect(server, FirstConnect(sink.Port()), "payload");
    const auto ack = ReadInitAck(client);
    ASSERT_TRUE(ack);
    // The payload must be at the destination before the reset, which could otherwise discard bytes
    // the server has not read yet.
    ASSERT_TRUE(sink.WaitReceived(7));
    client.Reset();
    // The destination sees its end although the client never asked for a close: the server lets go
    // of it when the window has passed.
    EXPECT_TRUE(sink.WaitEof());
    EXPECT_TRUE(server.WaitForLog("no resume within the resume window"));
    LoopbackClient late = Connect(server, Resume(sink.Port(), ack->sessionId, 0));
    EXPECT_EQ(ReadCloseReason(late), "unknown session");
}

// The parameter selects the direct channel when true and a resumable session when false.
class ServerEndTest : public ::testing::TestWithParam<bool> {};

// The destination's end reaches the client as FIN right after the last byte,
// never as a close message that could be read together with the data.
TEST_P(ServerEndTest, DestinationEndIsAFinAfterAllData) {
    const bool direct = GetParam();
    Payload payload(Payload::SeedForTest());
    const std::string bytes = payload.Bytes(500000);
    TestDestination source(TestDestination::Mode::kServe, bytes);
    ServerProcess server(Args());
    ASSERT_TRUE(server.Started());
    LoopbackClient client = Connect(server, FirstConnect(source.Port(), direct));
    const auto ack = ReadInitAck(client);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->directChannel, direct ? 1 : 0);
    std::string received;
    EXPECT_TRUE(client.ReadUntilEof(received, 10000));
    EXPECT_TRUE(received == bytes) << received.size() << " bytes";
    client.Close();
    // A direct session ends together with its tunnel, so there is nothing to resume and the test
    // stops here.
    if (direct) {
        EXPECT_TRUE(server.WaitForLog("closed: tunnel closed"));
        return;
    }
    // A resumable client that comes back gets what it lacks, then FIN ...
    LoopbackClient again = Connect(server, Resume(source.Port(), ack->sessionId, 400000));
    ASSERT_TRUE(ReadInitAck(again));
    std::string rest;
    EXPECT_TRUE(again.ReadUntilEof(rest, 10000));
    EXPECT_TRUE(rest == bytes.substr(400000)) << rest.size() << " bytes";
    again.Close();
    // ... and once it lacks nothing, a close message as the first bytes.
    LoopbackClient last = Connect(server, Resume(source.Port(), ack->sessionId, bytes.size()));
    EXPECT_EQ(ReadCloseReason(last), "destination closed");
    // With the close message delivered the session is over, and the same resume is now unknown.
    LoopbackClient gone = Connect(server, Resume(source.Port(), ack->sessionId, bytes.size()));
    EXPECT_EQ(ReadCloseReason(gone), "unknown session");
}

INSTANTIATE_TEST_SUITE_P(DirectAndResumable, ServerEndTest, ::testing::Bool());

TEST(ServerCloseTest, ClientCloseMessageEndsTheDestinationAfterItsData) {
    TestDestination sink(TestDestination::Mode::kRecord);
    ServerProcess server(Args());
    ASSERT_TRUE(server.Started());
    Payload payload(Payload::SeedForTest());
    const std::string bytes = payload.Bytes(200000);
    // The sink sends nothing back, so writing 200000 bytes without a reading thread cannot stall
    // on an echo.
    LoopbackClient client = Connect(server, FirstConnect(sink.Port()), bytes);
    const auto ack = ReadInitAck(client);
    ASSERT_TRUE(ack);
    // Once the sink has everything, the server has read all the data, so the close message cannot
    // share a read with relayed bytes.
    ASSERT_TRUE(sink.WaitReceived(bytes.size()));
    ASSERT_TRUE(client.WriteAll(ClientCloseMessage()));
    EXPECT_TRUE(sink.WaitEof());
    // Equality also shows that the close message itself was not relayed to the destination.
    EXPECT_TRUE(sink.Received() == bytes);
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_TRUE(server.WaitForLog("close message from the client"));
    LoopbackClient again = Connect(server, Resume(sink.Port(), ack->sessionId, 0));
    EXPECT_EQ(ReadCloseReason(again), "unknown session");
}

// Builds the 12 header bytes: the magic, the type and the claimed body length. The length is not
// checked against what follows, so a test can make it lie.
std::string Header(uint16_t type, uint16_t length) {
    std::string out(kWireMagic, 8);
    PutU16(out, type);
    PutU16(out, length);
    return out;
}

TEST(ServerRobustnessTest, BadInitsAreClosedWithALogLine) {
    TestDestination echo(TestDestination::Mode::kEcho);
    ServerProcess server(Args());
    ASSERT_TRUE(server.Started());
    // The header is cut off so that the cases can put their own in front of a body that is
    // otherwise valid.
    std::string goodBody = EncodeInit(FirstConnect(echo.Port())).substr(kWireHeaderSize);
    std::string badAddress = goodBody;
    badAddress[13] = 50;  // address length past the message
    std::string badFlags = goodBody;
    badFlags[0] = 7;
    struct Case {
        std::string bytes;
        std::string logged;
    };
    // Each case breaks one thing. The 60000-byte init is refused on its claimed length, as just
    // 3000 bytes follow. In the tail case the length says 10 while three bytes follow; the literal
    // is split because "\x0aabc" would be read as one long escape, and its size is given because
    // it starts with a NUL. A single byte behind the address is too short even for a tail length.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "no protocol magic"},
        {Header(2, 14) + std::string(14, '\0'), "expected an init message, got type 2"},
        {Header(1, 60000) + std::string(3000, 'x'), "init message too long (60000 bytes)"},
        {Header(1, 5) + "12345", "init message too short"},
        {Header(1, static_cast<uint16_t>(badAddress.size())) + badAddress, "destination address runs past"},
        {Header(1, static_cast<uint16_t>(goodBody.size() + 5)) + goodBody + std::string("\x00\x0a" "abc", 5),
         "init tail length does not match"},
        {Header(1, static_cast<uint16_t>(goodBody.size() + 1)) + goodBody + "x", "truncated init tail"},
        {Header(1, static_cast<uint16_t>(badFlags.size())) + badFlags, "bad init flags"},
    };
    // All cases go to one server, so a bad init that harmed it would show in the cases after it
    // and in the good connection at the end.
    for (const Case& c : cases) {
        LoopbackClient client("127.0.0.1", server.Port());
        ASSERT_TRUE(client.WriteAll(c.bytes));
        const auto reason = ReadCloseReason(client);
        ASSERT_TRUE(reason) << c.logged;
        // The client gets a fixed prefix in front of the reason.
        EXPECT_EQ(reason->rfind("bad init message: ", 0), 0u) << *reason;
        EXPECT_TRUE(client.WaitForClose()) << c.logged;
        EXPECT_TRUE(server.WaitForLog(c.logged)) << c.logged;
    }
    LoopbackClient good = Connect(server, FirstConnect(echo.Port()));
    EXPECT_TRUE(ReadInitAck(good));
}

TEST(ServerRobustnessTest, SilentConnectionsTimeOutWhileOthersAreServed) {
    constexpr int kSilent = 200;
    TestDestination echo(TestDestination::Mode::kEcho);
    ServerProcess server(Args({"--init-timeout", "0.5"}));
    ASSERT_TRUE(server.Started());
    std::vector<LoopbackClient> silent(kSilent);
    for (auto& client : silent) ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
    LoopbackClient partial("127.0.0.1", server.Port());
    // Five bytes are less than a header. They must not lift the time limit, which runs until a
    // whole init is in.
    ASSERT_TRUE(partial.WriteAll("KX_PR"));

    // Served while the 201 unfinished connections are still open or just timing out, so they do
    // not hold up the others.
    LoopbackClient good = Connect(server, FirstConnect(echo.Port()), "ping");
    ASSERT_TRUE(ReadInitAck(good));
    EXPECT_EQ(good.ReadExactly(4), "ping");

    EXPECT_TRUE(partial.WaitForClose());
    for (auto& client : silent) EXPECT_TRUE(client.WaitForClose());
    EXPECT_TRUE(server.WaitForLog("no init message from"));
    // One line for each of the 200 silent clients and one for the partial one.
    EXPECT_EQ(server.CountInLog("no init message from"), size_t{kSilent + 1});
    // The limit covers the wait for the init alone: the good session has outlived it and still
    // relays.
    EXPECT_TRUE(good.WriteAll("pong"));
    EXPECT_EQ(good.ReadExactly(4), "pong");
}

// What a client writes reaches the log as one line of printable text: line
// breaks and terminal controls escaped, a long field cut with its length,
// and the line around it still written.
TEST(ServerLogTest, ClientTextIsEscapedAndCappedInTheLog) {
    TestDestination echo(TestDestination::Mode::kEcho);
    ServerProcess server(Args());
    ASSERT_TRUE(server.Started());
    // Shaped like a line of the server's own log, so that it would pass for one if the line break
    // before it were written as it is.
    const std::string forged = "2026-01-01 00:00:00.000 ERROR forged";
    // The first text tries a line break and a terminal sequence, the second a field far longer
    // than the log shows.
    const std::string destinations[] = {"1.2.3.4\r\n" + forged + "\x1b[2J", std::string(1600, 'A')};
    for (const std::string& destination : destinations) {
        LoopbackClient client = Connect(server, FirstConnect(echo.Port(), false, destination));
        EXPECT_EQ(ReadCloseReason(client), "bad destination address");
    }
    LoopbackClient session = Connect(server, FirstConnect(echo.Port()), "ping");
    ASSERT_TRUE(ReadInitAck(session));
    EXPECT_EQ(session.ReadExactly(4), "ping");
    // The reason of a close message is client text as well and reaches the log by another path
    // than the destination.
    ASSERT_TRUE(session.WriteAll(EncodeClose("bye\r\nINJECT\x1b]0;title\x07")));
    EXPECT_TRUE(session.WaitForClose());
    ASSERT_TRUE(server.WaitForLog("close message from the client"));

    const std::string log = server.Log();
    // The doubled backslashes stand for the escapes as visible text in the log, not for the
    // control characters.
    EXPECT_NE(log.find("bad destination '1.2.3.4\\r\\n" + forged + "\\x1b[2J' port"), std::string::npos) << log;
    // The field is cut to 200 characters and followed by its full length. Matching "' port" behind
    // it shows that the rest of the line was still written.
    EXPECT_NE(log.find("bad destination '" + std::string(200, 'A') + "...(1600 bytes)' port"), std::string::npos)
        << "the long field emptied or overran its line";
    EXPECT_NE(log.find("reason: bye\\r\\nINJECT\\x1b]0;title\\x07"), std::string::npos) << log;
    // The forged text may stand inside a line, as it does above; what must not happen is that it
    // starts one.
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << "a client forged a log line";
    EXPECT_EQ(log.find("\nINJECT"), std::string::npos) << "a client forged a log line";
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a terminal control reached the log";
    EXPECT_EQ(log.find('\x07'), std::string::npos) << "a terminal control reached the log";
}

TEST(ServerCommandLineTest, HelpAndUsageErrors) {
    std::string output;
    EXPECT_EQ(RunServerToExit({"--help"}, output), 0);
    EXPECT_NE(output.find("--fault-drop-after BYTES FAULT INJECTION"), std::string::npos) << output;
    EXPECT_NE(output.find("--allow CIDR[:PORTS]"), std::string::npos);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "at least one --listen"},
        {{"--listen", "localhost"}, "bad value 'localhost' for --listen"},
        {{"--listen", "127.0.0.1:0", "--allow", "300.1.0.0/8"}, "bad --allow rule '300.1.0.0/8'"},
        {{"--listen", "127.0.0.1:0", "--allow", "10.0.0.0/33"}, "bad --allow rule"},
        {{"--listen", "127.0.0.1:0", "--token-file", "/nonexistent/token"}, "cannot read token file"},
        {{"--listen", "127.0.0.1:0", "--bogus"}, "unknown option '--bogus'"},
        {{"--listen", "127.0.0.1:0", "--threads", "0"}, "bad value '0' for --threads"},
    };
    // RunServerToExit adds no --threads, so the first case really runs with no arguments. Those
    // that test another option pass a valid --listen, so that the missing listener is not what
    // gets reported.
    for (const Case& c : cases) {
        // Usage errors exit with 2, which keeps them apart from success and from the -1 that
        // stands for a timeout.
        EXPECT_EQ(RunServerToExit(c.args, output), 2) << c.message;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace zeltest
