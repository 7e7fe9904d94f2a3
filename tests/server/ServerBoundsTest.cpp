// zel-server at its bounds: a flood of connections that send nothing, or
// only part of an init, and more sessions than it admits. The newcomer past
// a bound is refused at once with one log line for the burst; everyone else
// is served on, and a freed place is taken again.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "TestDestination.h"
#include "TunnelTestClient.h"
#include "support/SocketOptions.h"

namespace zeltest {
namespace {

constexpr const char* kBusy = "server busy";
constexpr int kRetries = 200;
constexpr int kRetryPauseMs = 10;
constexpr int kHeldWindowMs = 200;

std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The close reason that has arrived on a connection within timeoutMs; none
// while the server holds the connection without a word.
std::optional<std::string> ArrivedCloseReason(LoopbackClient& client, int timeoutMs) {
    const std::string bytes = client.ReadSome(timeoutMs);
    if (bytes.size() < kWireHeaderSize) return std::nullopt;
    const auto header = ParseHeader(bytes);
    if (!header || header->type != kWireClose) return std::nullopt;
    return ParseCloseBody(bytes.substr(kWireHeaderSize));
}

// Whether the server still holds the connection without a word: nothing to
// read, no FIN, no reset (a non-blocking peek finds it merely empty).
bool HeldOpenSilently(const LoopbackClient& client) {
    char byte = 0;
    return ::recv(client.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A session from sourceIp: opened (init-ack, and the echo of "ping"), or the
// close reason it was refused with.
struct Attempt {
    std::optional<LoopbackClient> client;
    std::string refusal;
};

Attempt OpenSession(const ServerProcess& server, uint16_t destination, const std::string& sourceIp = "127.0.0.1") {
    Attempt attempt;
    LoopbackClient client;
    if (!client.ConnectFrom(sourceIp, "127.0.0.1", server.Port()) ||
        !client.WriteAll(EncodeInit(FirstConnect(destination)) + "ping")) {
        attempt.refusal = "(no connection)";
        return attempt;
    }
    const auto message = ReadServerMessage(client);
    if (!message) {
        attempt.refusal = "(no answer)";
    } else if (message->type == kWireClose) {
        attempt.refusal = ParseCloseBody(message->body).value_or("(bad close)");
    } else if (client.ReadExactly(4) == "ping") {
        attempt.client.emplace(std::move(client));
    } else {
        attempt.refusal = "(no echo)";
    }
    return attempt;
}

// Retries while the server still counts a place that was just given back.
Attempt OpenSessionOnceFree(const ServerProcess& server, uint16_t destination, const std::string& sourceIp) {
    Attempt attempt;
    for (int i = 0; i < kRetries; ++i) {
        attempt = OpenSession(server, destination, sourceIp);
        if (attempt.client || attempt.refusal != kBusy) return attempt;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    }
    return attempt;
}

int SendBufferCap() {
    std::ifstream file("/proc/sys/net/core/wmem_max");
    int cap = 0;
    file >> cap;
    return cap > 0 ? cap : std::numeric_limits<int>::max() / 2;
}

bool Relays(LoopbackClient& client, const std::string& bytes) {
    return client.WriteAll(bytes) && client.ReadExactly(bytes.size()) == bytes;
}

TEST(ServerBoundsTest, IdleFloodFromOneAddressMeetsItsBoundWhileARealClientIsServed) {
    constexpr size_t kPerSource = 20;
    constexpr size_t kFlood = 60;
    TestDestination echo(TestDestination::Mode::kEcho);
    ServerProcess server(Args({"--max-per-source", std::to_string(kPerSource)}));
    ASSERT_TRUE(server.Started());
    Attempt before = OpenSession(server, echo.Port());
    ASSERT_TRUE(before.client) << before.refusal;

    std::vector<LoopbackClient> flood(kFlood);
    for (auto& client : flood) ASSERT_TRUE(client.ConnectFrom("127.0.0.2", "127.0.0.1", server.Port()));
    // Served meanwhile: the session already open and a newcomer from elsewhere.
    EXPECT_TRUE(Relays(*before.client, "during the flood"));
    Attempt during = OpenSession(server, echo.Port());
    ASSERT_TRUE(during.client) << during.refusal;

    size_t refused = 0;
    std::vector<bool> answered(kFlood, false);
    for (int round = 0; round < 50 && refused < kFlood - kPerSource; ++round) {
        for (size_t i = 0; i < kFlood; ++i) {
            if (answered[i]) continue;
            const auto reason = ArrivedCloseReason(flood[i], 5);
            if (!reason) continue;
            answered[i] = true;
            ++refused;
            EXPECT_EQ(*reason, kBusy);
        }
    }
    EXPECT_EQ(refused, kFlood - kPerSource) << "the bound held another number of idle connections";
    EXPECT_EQ(server.CountInLog("(--max-per-source) reached"), 1u) << "one line for the burst";

    // A place given back is taken by the next connection from that address.
    for (size_t i = 0; i < kFlood; ++i) {
        if (!answered[i]) {
            flood[i].Close();
            break;
        }
    }
    Attempt after = OpenSessionOnceFree(server, echo.Port(), "127.0.0.2");
    EXPECT_TRUE(after.client) << after.refusal;
    EXPECT_TRUE(Relays(*during.client, "after the flood"));
}

// Connections that start an init and never finish it hold their places
// until the init deadline; past the bound, newcomers are refused while the
// open session relays on.
TEST(ServerBoundsTest, HalfOpenInitsMeetTheirBoundWhileSessionsRelayOn) {
    constexpr size_t kPending = 8;
    TestDestination echo(TestDestination::Mode::kEcho);
    ServerProcess server(Args({"--max-init-pending", std::to_string(kPending)}));
    ASSERT_TRUE(server.Started());
    Attempt open = OpenSession(server, echo.Port());
    ASSERT_TRUE(open.client) << open.refusal;

    const std::string partial = EncodeInit(FirstConnect(echo.Port())).substr(0, 20);
    std::vector<LoopbackClient> halfOpen(kPending);
    for (size_t i = 0; i < kPending; ++i) {
        const std::string source = "127.0.1." + std::to_string(i + 1);
        ASSERT_TRUE(halfOpen[i].ConnectFrom(source, "127.0.0.1", server.Port()));
        ASSERT_TRUE(halfOpen[i].WriteAll(partial));
    }
    // Every place taken: the next one is refused, whatever its address.
    Attempt refused;
    for (int i = 0; i < kRetries && refused.refusal != kBusy; ++i) refused = OpenSession(server, echo.Port(), "127.0.2.1");
    EXPECT_EQ(refused.refusal, kBusy);
    EXPECT_FALSE(refused.client);
    EXPECT_TRUE(Relays(*open.client, "still relaying"));
    EXPECT_TRUE(server.WaitForLog("(--max-init-pending) reached"));
    // Long enough for a server that drops waiting inits to have done so.
    std::this_thread::sleep_for(std::chrono::milliseconds(kHeldWindowMs));
    for (size_t i = 0; i < kPending; ++i) EXPECT_TRUE(HeldOpenSilently(halfOpen[i])) << "held init " << i << " was answered or dropped";

    halfOpen.front().Close();
    Attempt after = OpenSessionOnceFree(server, echo.Port(), "127.0.2.1");
    EXPECT_TRUE(after.client) << after.refusal;
}

// A refused connection lingers a little so its close reason arrives whole;
// meanwhile it still counts against its address, or a client could churn
// bad inits and hold any number of descriptors.
TEST(ServerBoundsTest, RefusedConnectionsCountAgainstTheirAddressWhileTheyLinger) {
    constexpr size_t kPerSource = 5;
    TestDestination echo(TestDestination::Mode::kEcho);
    ServerProcess server(Args({"--max-per-source", std::to_string(kPerSource)}));
    ASSERT_TRUE(server.Started());
    const std::string badInit = EncodeInit(FirstConnect(echo.Port(), false, "not-an-address"));
    std::vector<LoopbackClient> refused(kPerSource);
    for (auto& client : refused) {
        ASSERT_TRUE(client.ConnectFrom("127.0.0.2", "127.0.0.1", server.Port()));
        ASSERT_TRUE(client.WriteAll(badInit));
        EXPECT_EQ(ReadCloseReason(client), "bad destination address");
    }
    // Each is left open by its client: the server's side lingers.
    LoopbackClient next;
    ASSERT_TRUE(next.ConnectFrom("127.0.0.2", "127.0.0.1", server.Port()));
    ASSERT_TRUE(next.WriteAll(badInit));
    EXPECT_EQ(ReadCloseReason(next), kBusy);
    Attempt elsewhere = OpenSession(server, echo.Port());
    EXPECT_TRUE(elsewhere.client) << elsewhere.refusal;

    for (auto& client : refused) client.Close();
    Attempt after = OpenSessionOnceFree(server, echo.Port(), "127.0.0.2");
    EXPECT_TRUE(after.client) << after.refusal;
}

// The bytes a resumable session holds are its history and what its tunnel
// connection's kernel has not had acknowledged; the send buffer bounds the
// latter to what --max-session-bytes leaves beyond the history.
TEST(ServerBoundsTest, TunnelSendBufferKeepsASessionWithinItsBytes) {
    struct Case {
        std::vector<std::string> flags;
        int sendBuffer;  // as the kernel reports it: twice the value set
    };
    const Case cases[] = {
        {{}, 786432},
        {{"--max-session-bytes", "400000"}, 400000 - 307200},
        {{"--history-bytes", "100000", "--max-session-bytes", "300000"}, 200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags.empty() ? "defaults" : c.flags.back());
        TestDestination echo(TestDestination::Mode::kEcho);
        ServerProcess server(Args(c.flags));
        ASSERT_TRUE(server.Started());
        Attempt session = OpenSession(server, echo.Port());
        ASSERT_TRUE(session.client) << session.refusal;
        SocketFd tunnel = SocketOfProcess(server.Pid(), LocalPort(session.client->Fd()));
        if (!tunnel.Valid() && (errno == EPERM || errno == ENOSYS)) {
            GTEST_SKIP() << "this system does not let a test read another process's socket: " << std::strerror(errno);
        }
        ASSERT_TRUE(tunnel.Valid()) << std::strerror(errno);
        int sendBuffer = 0;
        socklen_t length = sizeof sendBuffer;
        ASSERT_EQ(::getsockopt(tunnel.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
        // The kernel caps what it is asked for at twice net.core.wmem_max.
        EXPECT_EQ(sendBuffer, std::min(c.sendBuffer, 2 * SendBufferCap()));
    }
}

TEST(ServerBoundsTest, SessionsPastTheBoundAreRefusedUntilOneEnds) {
    TestDestination echo(TestDestination::Mode::kEcho);
    ServerProcess server(Args({"--max-sessions", "2"}));
    ASSERT_TRUE(server.Started());
    Attempt first = OpenSession(server, echo.Port());
    Attempt second = OpenSession(server, echo.Port());
    ASSERT_TRUE(first.client) << first.refusal;
    ASSERT_TRUE(second.client) << second.refusal;
    for (int i = 0; i < 3; ++i) {
        Attempt third = OpenSession(server, echo.Port());
        EXPECT_FALSE(third.client);
        EXPECT_EQ(third.refusal, kBusy);
    }
    EXPECT_EQ(server.CountInLog("(--max-sessions) reached"), 1u) << "one line for the burst";
    EXPECT_TRUE(Relays(*first.client, "served on"));

    ASSERT_TRUE(first.client->WriteAll(ClientCloseMessage()));
    EXPECT_TRUE(first.client->WaitForClose());
    Attempt next = OpenSessionOnceFree(server, echo.Port(), "127.0.0.1");
    EXPECT_TRUE(next.client) << next.refusal;
    EXPECT_TRUE(Relays(*second.client, "served on"));
}

}  // namespace
}  // namespace zeltest
