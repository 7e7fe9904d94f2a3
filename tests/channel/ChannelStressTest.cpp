// Host threads opening channels and asking for counts and addresses while
// 50 local clients move data, then ZELClientClean in the middle of it all.
// Meant for the sanitizer builds: no crash, no deadlock, no race, no leak.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelHarness.h"
#include "support/LoopbackClient.h"
#include "support/Payload.h"
#include "support/SocketFd.h"
#include "zelclient.h"

namespace zeltest {
namespace {

constexpr int kHostThreads = 4;
constexpr int kClients = 50;
constexpr int kDestinations = 5;
constexpr uint16_t kFirstDestPort = 7100;
constexpr size_t kChunk = 16384;
// Generous: a sanitizer build on two cores is slow, a deadlock is forever.
constexpr auto kCleanDeadline = std::chrono::seconds(30);

// The types that carry arbitrary bytes (Ice channels check framing).
ZELProxyChannelType TypeOf(int destination) {
    static const ZELProxyChannelType kTypes[] = {ZELProxyChannelDirect, ZELProxyChannelResumable,
                                                 ZELProxyChannelDetect};
    return kTypes[destination % 3];
}

class StressTest : public ChannelTest {
protected:
    // Echo rounds until the tunnel goes away or stop is set; counts rounds.
    void ClientLoop(uint16_t port, uint64_t seed) {
        LoopbackClient client("127.0.0.1", port, 10000);
        ++connected;
        if (!client.Connected()) return;
        // Direct channels drop what comes before the init-ack.
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Payload payload(seed);
        while (!stop) {
            const std::string chunk = payload.Bytes(kChunk);
            if (!client.WriteAll(chunk, 10000)) return;
            std::string echoed;
            if (!client.ReadExactly(chunk.size(), echoed, 10000)) return;
            if (echoed != chunk) {
                ++corrupted;
                return;
            }
            ++rounds;
        }
    }

    // Opens the channels over and over and asks everything a host may ask.
    void HostLoop(int id) {
        for (int i = 0; !stop; ++i) {
            const int destination = (id + i) % kDestinations;
            const uint16_t destPort = static_cast<uint16_t>(kFirstDestPort + destination);
            sockaddr_storage local{};
            if (ZELClientInitProxyChannel(Destination("127.0.0.2", destPort), local, TypeOf(destination)))
                ++opened;
            ZELClientGetDetectSessionNum();
            ZELClientGetPublicIP("127.0.0.2", destPort, "127.0.0.1", static_cast<uint16_t>(40000 + i));
            ZELClientIsLocalReceived();
            if (i % 50 == 0) ZELClientResetTcpToAccess("127.0.0.2", destPort);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::atomic<bool> stop{false}, go{false};
    std::atomic<int> connected{0};
    std::atomic<uint64_t> rounds{0}, corrupted{0}, opened{0};
};

TEST_F(StressTest, CleanInTheMiddleOfTrafficThenInitAgain) {
    std::vector<uint16_t> ports;
    for (int d = 0; d < kDestinations; ++d)
        ports.push_back(OpenChannel("127.0.0.2", static_cast<uint16_t>(kFirstDestPort + d), TypeOf(d)));

    const uint64_t seed = Payload::SeedForTest();
    std::vector<std::thread> threads;
    for (int h = 0; h < kHostThreads; ++h) threads.emplace_back([this, h] { HostLoop(h); });
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([this, &ports, c, seed] { ClientLoop(ports[c % kDestinations], seed + c); });

    const bool established = Eventually(
        [&] { return connected == kClients && logger.CountContaining("recv init ack msg") >= kClients; }, 60000);
    go = true;
    const bool flowing = established && Eventually([&] { return rounds >= 10 * kClients; }, 60000);
    bool cleaned = false;
    if (flowing) {
        std::future<void> clean = std::async(std::launch::async, [] { ZELClientClean(); });
        cleaned = clean.wait_for(kCleanDeadline) == std::future_status::ready;
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(flowing) << "traffic never got going";
    ASSERT_TRUE(cleaned) << "ZELClientClean did not return";
    EXPECT_EQ(corrupted.load(), 0u);
    EXPECT_GT(opened.load(), 0u);
    EXPECT_EQ(ZELClientGetDetectSessionNum(), 0u);

    // A fresh set-up works as the first did.
    ASSERT_TRUE(ZELClientInit(&logger));
    ASSERT_TRUE(ZELClientStart());
    LoopbackClient client("127.0.0.1", OpenChannel("127.0.0.2", kFirstDestPort));
    ASSERT_TRUE(client.WriteAll("again"));
    EXPECT_EQ(client.ReadExactly(5), "again");
}

}  // namespace
}  // namespace zeltest
