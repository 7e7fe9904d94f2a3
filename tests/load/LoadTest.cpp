// Thousands of sessions through one library and one zel-server: at once,
// one after another, with queues driven to their limit, and ZELClientClean
// in the middle of all of it. No crash, no deadlock, no leak, every
// descriptor given back. Sizes: ZEL_LOAD_SESSIONS, ZEL_LOAD_SEQUENTIAL,
// ZEL_LOAD_BYTES, ZEL_LOAD_FLOODS.
//
//   clients -> 127.0.0.1:<channel> -> library -> zel-server -> 127.0.0.2:<destination>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "ClientSwarm.h"
#include "LoadHarness.h"
#include "StreamPattern.h"
#include "platform/TimeSeam.h"
#include "service/proxy/RelayQueue.h"
#include "support/LoopbackClient.h"
#include "support/Payload.h"
#include "support/SocketFd.h"

namespace zeltest {
namespace {

constexpr int kConnectMs = 60000;
constexpr int kRunMs = 240000;
constexpr int kLimitMs = 120000;
constexpr int kClientMs = 10000;
// Generous: a sanitizer build on two cores is slow, a deadlock is forever.
constexpr auto kCleanDeadline = std::chrono::seconds(60);
constexpr size_t kShortBytes = 64;
constexpr size_t kExchangesBeforeClean = 3;
// The channel's idle tick (5 s), nine of which remove an empty channel,
// and the pumps pass this much faster.
constexpr uint32_t kFastClock = 20;
constexpr uint32_t kFloodClock = 10;
// A queue of kQueueLimit blocks of 2 kB, with the allocator's and a
// sanitizer's overhead, is well below this.
constexpr uint64_t kQueueBoundKb = 64 * 1024;
constexpr const char* kToClientFull = "send to client buffer full error.";
constexpr const char* kToServerFull = "send to server buffer full error.";
constexpr const char* kToClientSize = "sendToClientBuffer size:";
constexpr const char* kToServerSize = "sendToServerBuffer size:";

const std::atomic<bool> kNoStop{false};

// One short connection: a small exchange checked byte for byte, then close.
bool ShortExchange(uint16_t port, uint64_t key) {
    LoopbackClient client("127.0.0.1", port, kClientMs);
    const std::string bytes = StreamPattern(key).Bytes(0, kShortBytes);
    return client.Connected() && client.WriteAll(bytes, kClientMs) && client.ReadExactly(kShortBytes, kClientMs) == bytes;
}

TEST_F(LoadTest, ConcurrentSessionsCarryEveryByteBothWays) {
    const std::vector<uint16_t> ports{OpenChannel(kEchoA, ZELProxyChannelDirect),
                                      OpenChannel(kEchoB, ZELProxyChannelResumable),
                                      OpenChannel(kEchoC, ZELProxyChannelDetect)};
    ClientSwarm::Options options;
    options.mode = ClientSwarm::Mode::kEcho;
    options.ports = ports;
    options.count = sizes.sessions;
    options.bytesEach = sizes.bytes;
    options.seed = Payload::SeedForTest();
    ClientSwarm swarm(options);
    const size_t libraryFds = CountFds(::getpid());
    ASSERT_TRUE(swarm.ConnectAll(kConnectMs)) << swarm.Connected() << " of " << sizes.sessions << " connected";

    // Direct channels drop what comes before the init-ack: all established first.
    ASSERT_TRUE(WaitUntil([&] { return logger.CountContaining("recv init ack msg") >= sizes.sessions; }, kConnectMs, 50))
        << logger.CountContaining("recv init ack msg") << " of " << sizes.sessions << " sessions established";
    EXPECT_EQ(ZELClientGetDetectSessionNum(), sizes.sessions / 3);
    EXPECT_TRUE(WaitUntil([&] { return destination->OpenConnections() == sizes.sessions; }, kConnectMs))
        << destination->OpenConnections() << " destination connections of " << sizes.sessions;

    ASSERT_TRUE(swarm.Run(kRunMs, kNoStop)) << swarm.Open() << " sessions still open";
    Figures(sizes.sessions, swarm.BytesSent() + swarm.BytesReceived());
    EXPECT_EQ(swarm.Corrupted(), 0u);
    EXPECT_EQ(swarm.EndedEarly(), 0u);
    EXPECT_EQ(swarm.Completed(), sizes.sessions);
    EXPECT_EQ(swarm.BytesReceived(), sizes.sessions * sizes.bytes);
    ExpectAllSessionsEnded(sizes.sessions, libraryFds);
}

TEST_F(LoadTest, SequentialShortConnectionsLeaveNothingBehind) {
    const uint16_t ports[] = {OpenChannel(kEchoA, ZELProxyChannelResumable), OpenChannel(kEchoB, ZELProxyChannelDetect)};
    const size_t libraryFds = CountFds(::getpid());
    const uint64_t seed = Payload::SeedForTest();
    size_t done = 0;
    while (done < sizes.sequential && ShortExchange(ports[done % 2], seed + done)) ++done;
    Figures(done, 2 * done * kShortBytes);
    ASSERT_EQ(done, sizes.sequential) << "connection " << done << " failed";
    ExpectAllSessionsEnded(sizes.sequential, libraryFds);

    // Empty channels go after nine idle ticks, and their listeners with them.
    zel::TimeSeam::SetSpeed(kFastClock);
    EXPECT_TRUE(WaitUntil([&] { return logger.CountContaining("idle remove") == 2; }, kSettleMs));
    EXPECT_TRUE(WaitUntil([&] { return CountFds(::getpid()) == initFds; }, kSettleMs))
        << "descriptors: " << CountFds(::getpid()) << ", before the channels: " << initFds;
}

TEST_F(LoadTest, QueuesMeetTheirLimitAndEndTheSession) {
    zel::TimeSeam::SetSpeed(kFloodClock);
    const uint16_t floodPort = OpenChannel(kFlood, ZELProxyChannelResumable);
    const uint16_t sinkPort = OpenChannel(kSink, ZELProxyChannelResumable);
    const uint64_t rssBefore = StatusKb(::getpid(), "VmRSS");

    // Readers that do not read while the destination floods, and writers
    // that flood while the destination does not read.
    ClientSwarm::Options options;
    options.mode = ClientSwarm::Mode::kStall;
    options.ports = {floodPort};
    options.count = sizes.floods;
    options.seed = LoadDestination::kFloodKey;
    ClientSwarm readers(options);
    options.mode = ClientSwarm::Mode::kFlood;
    options.ports = {sinkPort};
    options.seed = Payload::SeedForTest();
    ClientSwarm writers(options);
    const size_t libraryFds = CountFds(::getpid());
    ASSERT_TRUE(readers.ConnectAll(kConnectMs));
    ASSERT_TRUE(writers.ConnectAll(kConnectMs));

    // The library ends each flooding writer at its queue limit.
    std::future<bool> writing = std::async(std::launch::async, [&] { return writers.Run(kLimitMs, kNoStop); });
    const bool limitsMet = WaitUntil(
        [&] {
            return logger.CountContaining(kToClientFull) >= sizes.floods &&
                   logger.CountContaining(kToServerFull) >= sizes.floods;
        },
        kLimitMs, 50);
    const uint64_t rssAtLimit = StatusKb(::getpid(), "VmRSS");
    EXPECT_TRUE(writing.get()) << writers.Open() << " flooding writers still open";
    readers.Drain();
    EXPECT_TRUE(readers.Run(kRunMs, kNoStop)) << readers.Open() << " readers never saw their end";
    destination->DrainSinks();
    Figures(2 * sizes.floods, writers.BytesSent() + destination->FloodedBytes());

    ASSERT_TRUE(limitsMet) << logger.CountContaining(kToClientFull) << " to-client and "
                           << logger.CountContaining(kToServerFull) << " to-server limits of " << sizes.floods;
    EXPECT_EQ(logger.CountContaining(kToClientFull), sizes.floods);
    EXPECT_EQ(logger.CountContaining(kToServerFull), sizes.floods);
    // The queues grew past the warning size on the way there.
    EXPECT_GE(logger.CountContaining(kToClientSize), sizes.floods);
    EXPECT_GE(logger.CountContaining(kToServerSize), sizes.floods);
    EXPECT_EQ(readers.Corrupted(), 0u);
    EXPECT_EQ(readers.Completed(), sizes.floods);
    // The readers got less than the destination wrote: the limit ended
    // their sessions, not the end of the stream.
    EXPECT_LT(readers.BytesReceived(), destination->FloodedBytes());
    EXPECT_LT(rssAtLimit - std::min(rssAtLimit, rssBefore), 2 * sizes.floods * kQueueBoundKb)
        << "RSS grew from " << rssBefore << " kB to " << rssAtLimit << " kB";
    ExpectAllSessionsEnded(2 * sizes.floods, libraryFds);
}

TEST_F(LoadTest, CleanInTheMiddleOfEverythingThenInitAgain) {
    const uint16_t echoPorts[] = {OpenChannel(kEchoA, ZELProxyChannelResumable),
                                  OpenChannel(kEchoB, ZELProxyChannelDetect)};
    const uint16_t floodPort = OpenChannel(kFlood, ZELProxyChannelResumable);
    const uint16_t sinkPort = OpenChannel(kSink, ZELProxyChannelResumable);
    const uint64_t seed = Payload::SeedForTest();
    const int64_t startMs = MonotonicMs();

    ClientSwarm::Options options;
    options.mode = ClientSwarm::Mode::kEcho;
    options.ports = {echoPorts[0], echoPorts[1]};
    options.count = sizes.sessions;
    options.bytesEach = sizes.bytes;
    options.holdOpen = true;
    options.seed = seed;
    auto echoes = std::make_unique<ClientSwarm>(options);
    options.mode = ClientSwarm::Mode::kFlood;
    options.ports = {sinkPort};
    options.count = sizes.floods;
    auto writers = std::make_unique<ClientSwarm>(options);
    options.mode = ClientSwarm::Mode::kStall;
    options.ports = {floodPort};
    options.seed = LoadDestination::kFloodKey;
    auto readers = std::make_unique<ClientSwarm>(options);

    std::atomic<bool> stop{false}, cleanCalled{false};
    std::atomic<size_t> exchanges{0}, failedExchanges{0};
    auto runEchoes = std::async(std::launch::async, [&] { return echoes->ConnectAll(kConnectMs) && echoes->Run(kRunMs, stop); });
    // A short connection may time out while the worker is saturated; after
    // ZELClientClean they fail at once.
    auto runSequential = std::async(std::launch::async, [&] {
        for (size_t i = 0; !stop && exchanges < sizes.sequential; ++i) {
            if (ShortExchange(echoPorts[i % 2], seed + i)) ++exchanges;
            else if (cleanCalled) break;
            else ++failedExchanges;
        }
    });
    const bool flowing = WaitUntil(
        [&] {
            return echoes->Connected() == sizes.sessions && 2 * echoes->BytesReceived() >= sizes.sessions * sizes.bytes &&
                   exchanges >= kExchangesBeforeClean;
        },
        kRunMs, 50);
    // The floods start now, so that both queues are filling when the clean-up comes.
    std::future<bool> runWriters;
    bool flooding = false;
    if (flowing) {
        runWriters = std::async(std::launch::async, [&] { return writers->ConnectAll(kConnectMs) && writers->Run(kRunMs, stop); });
        flooding = readers->ConnectAll(kConnectMs) &&
                   WaitUntil([&] { return logger.Contains(kToClientSize) && logger.Contains(kToServerSize); }, kLimitMs, 20);
    }
    const int64_t cleanAt = MonotonicMs();
    bool cleaned = false;
    cleanCalled = flooding;
    if (flooding) {
        std::future<void> clean = std::async(std::launch::async, [] { ZELClientClean(); });
        cleaned = clean.wait_for(kCleanDeadline) == std::future_status::ready;
    }
    std::cout << "flowing after " << cleanAt - startMs << " ms (" << exchanges << " short exchanges, "
              << failedExchanges << " timed out; queue limits met " << logger.CountContaining(kToClientFull) << " + "
              << logger.CountContaining(kToServerFull) << "); ZELClientClean took " << MonotonicMs() - cleanAt
              << " ms" << std::endl;
    if (!cleaned) stop = true;
    // ZELClientClean closed every connection: each client sees its end.
    readers->Drain();
    const bool readersEnded = readers->Run(kRunMs, stop);
    destination->DrainSinks();
    const bool echoesEnded = runEchoes.get();
    const bool writersEnded = runWriters.valid() && runWriters.get();
    stop = true;
    runSequential.get();
    Figures(sizes.sessions + 2 * sizes.floods + exchanges,
            echoes->BytesSent() + echoes->BytesReceived() + writers->BytesSent() + readers->BytesReceived());
    ASSERT_TRUE(flowing) << echoes->Connected() << " connected, " << echoes->BytesReceived() << " bytes echoed, "
                         << exchanges << " short exchanges (" << failedExchanges << " timed out)";
    ASSERT_TRUE(flooding) << "the queues never grew: " << writers->BytesSent() << " bytes flooded";
    ASSERT_TRUE(cleaned) << "ZELClientClean did not return";
    EXPECT_TRUE(echoesEnded) << echoes->Open() << " echo clients still open";
    EXPECT_TRUE(writersEnded) << writers->Open() << " flooding writers still open";
    EXPECT_TRUE(readersEnded) << readers->Open() << " readers still open";
    EXPECT_EQ(echoes->Corrupted(), 0u);
    EXPECT_EQ(readers->Corrupted(), 0u);
    echoes.reset();
    writers.reset();
    readers.reset();
    EXPECT_TRUE(WaitUntil([&] { return destination->OpenConnections() == 0; }, kSettleMs))
        << destination->OpenConnections() << " destination connections left open";
    EXPECT_TRUE(WaitUntil([&] { return ServerIdle(); }, kSettleMs, 100));
    EXPECT_TRUE(WaitUntil([&] { return CountFds(server->Pid()) == serverStartFds; }, kSettleMs))
        << "server descriptors: " << CountFds(server->Pid()) << ", at its start: " << serverStartFds;
    EXPECT_TRUE(WaitUntil([&] { return CountFds(::getpid()) == startFds; }, kSettleMs))
        << "descriptors after ZELClientClean: " << CountFds(::getpid()) << ", before ZELClientInit: " << startFds;

    // A fresh set-up works as the first did.
    ASSERT_TRUE(ZELClientInit(&logger));
    ASSERT_TRUE(ZELClientStart());
    const uint16_t port = OpenChannel(kEchoC, ZELProxyChannelResumable);
    LoopbackClient client("127.0.0.1", port, kClientMs);
    const std::string bytes = StreamPattern(seed).Bytes(0, zel::RelayQueue::kQueueWarn * 1024);
    ASSERT_TRUE(client.WriteAll(bytes, kClientMs));
    EXPECT_TRUE(client.ReadExactly(bytes.size(), kClientMs) == bytes) << "echo after a new ZELClientInit differs";
}

}  // namespace
}  // namespace zeltest
