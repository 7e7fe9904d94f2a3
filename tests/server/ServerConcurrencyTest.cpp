// Many clients at once against a server with several loops: every session
// is cut and resumed again and again, so handshakes on their own strands
// hand sockets to sessions on others while the session store is read and
// written from every loop thread. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "TestDestination.h"
#include "TunnelTestClient.h"
#include "support/Payload.h"

namespace zeltest {
namespace {

constexpr int kClients = 12;
constexpr int kCuts = 4;
constexpr size_t kChunk = 6000;

LoopbackClient Open(uint16_t serverPort, const InitMessage& init) {
    LoopbackClient client("127.0.0.1", serverPort);
    EXPECT_TRUE(client.WriteAll(EncodeInit(init)));
    return client;
}

// One client: writes a chunk, reads half of its echo, resets the connection
// and resumes where it stands, resending what the server reports missing;
// at the end the echo must be the stream it wrote.
void CutAndResume(uint16_t serverPort, uint16_t echoPort, const std::string& stream, int index) {
    LoopbackClient client = Open(serverPort, FirstConnect(echoPort));
    const auto ack = ReadInitAck(client);
    ASSERT_TRUE(ack) << "client " << index;
    std::string echoed;
    size_t written = 0;
    for (int cut = 0; cut < kCuts; ++cut) {
        const size_t end = std::min(stream.size(), written + kChunk);
        ASSERT_TRUE(client.WriteAll(stream.substr(written, end - written))) << "client " << index;
        written = end;
        std::string half;
        ASSERT_TRUE(client.ReadExactly((written - echoed.size()) / 2, half)) << "client " << index;
        echoed += half;
        client.Reset();

        client = Open(serverPort, Resume(echoPort, ack->sessionId, echoed.size()));
        const auto resumed = ReadInitAck(client);
        ASSERT_TRUE(resumed) << "client " << index << " cut " << cut;
        ASSERT_GE(resumed->byteReceived, echoed.size());
        ASSERT_LE(resumed->byteReceived, written);
        ASSERT_TRUE(client.WriteAll(stream.substr(resumed->byteReceived, written - resumed->byteReceived)));
    }
    std::string rest;
    ASSERT_TRUE(client.ReadExactly(written - echoed.size(), rest, 10000)) << "client " << index;
    echoed += rest;
    const auto differ = std::mismatch(echoed.begin(), echoed.end(), stream.begin());
    EXPECT_TRUE(echoed == stream.substr(0, written))
        << "client " << index << ": the echo differs from byte " << (differ.first - echoed.begin());
}

TEST(ServerConcurrencyTest, ManyClientsCutAndResumeAtOnce) {
    TestDestination echo(TestDestination::Mode::kEcho);
    ServerProcess server({"--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8"});
    ASSERT_TRUE(server.Started());
    Payload payload(Payload::SeedForTest());
    std::vector<std::string> streams;
    for (int i = 0; i < kClients; ++i) streams.push_back(payload.Bytes(kCuts * kChunk));
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] { CutAndResume(server.Port(), echo.Port(), streams[i], i); });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(server.CountInLog(" opened: "), size_t{kClients});
    EXPECT_EQ(server.CountInLog(" resumed by "), size_t{kClients * kCuts});
    EXPECT_EQ(server.CountInLog("data lost"), 0u);
}

}  // namespace
}  // namespace zeltest
