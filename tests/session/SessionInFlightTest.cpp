#include "service/proxy/ZELProxySession.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "buffer/QMPacketBuffer.h"
#include "platform/TimeSeam.h"
#include "service/proxy/SentHistory.h"
#include "support/FakeTunnelServer.h"
#include "support/JoinedThread.h"
#include "support/Payload.h"
#include "support/Sha256.h"
#include "transport/TcpServantSock.h"
#include "transport/TransConn.h"

namespace sessiontest {
namespace {

using zel::SentHistory;
using zel::TimeSeam;
using zeltest::FakeTunnelServer;
using zeltest::JoinedThread;
using zeltest::Payload;
using zeltest::Sha256;

// Virtual time runs this much faster: 5 s of reconnect delay take 25 ms.
constexpr uint32_t kSpeed = 200;
constexpr int kLongMs = 30000;
// Blocks waiting in the send queue: the socket refuses more.
constexpr size_t kBackedUp = 4;

int CountFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

class SessionInFlightTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        TimeSeam::SetSpeed(kSpeed);
        FakeTunnelServer::Options resuming;
        resuming.receiveBuffer = kResumingServerReceiveBuffer;
        server.reset(new FakeTunnelServer(resuming));
        server->SetRelay(FakeTunnelServer::Relay::Sink);
    }
    void TearDown() override {
        if (session) session->Close();
        if (owner) owner->listed.reset();
        session.reset();
        SessionTest::TearDown();
    }
    void Start() {
        session = StartSession(ZELProxyChannelResumable, server->Ip(), server->Port());
        ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }));
    }
    // The resume after drop number `drops` has been answered and relaying
    // goes on (or the session ended).
    bool Resumed(uint32_t drops) {
        return RunUntil([&] { return Removed() || (session->ReconnectCount() == drops && session->RelayEnabled()); },
                        kLongMs);
    }
    // Lets a paused server read in short bursts until it holds `total` bytes.
    bool ReadSlowlyUntil(uint64_t total) {
        constexpr int kBursts = 2000;
        for (int burst = 0; burst < kBursts && server->ReceivedCount(0) < total && !Removed(); ++burst) {
            server->SetReadingPaused(false);
            RunFor(2);
            server->SetReadingPaused(true);
            RunFor(4);
        }
        server->SetReadingPaused(false);
        return RunUntil([&] { return Removed() || server->ReceivedCount(0) >= total; }, kLongMs) && !Removed();
    }
    std::string LostLines() const {
        std::string lines;
        for (const std::string& text : logger.Texts()) {
            if (text.find("data lost") != std::string::npos || text.find("resend") != std::string::npos ||
                text.find("error") != std::string::npos) {
                lines += text + "; ";
            }
        }
        return lines;
    }

    std::unique_ptr<FakeTunnelServer> server;
    boost::shared_ptr<zel::ZELProxySession> session;
};

// A one-way bulk transfer into a server that stops reading: both its receive
// queue and our send buffer fill up, and the cut (at a random point of the
// stream) destroys all of it. It must still fit in the history each time.
// ZEL_INFLIGHT_CUTS sets the number of cuts (default 6).
TEST_F(SessionInFlightTest, CutsWhileTheServerStallsAlwaysResumeIdentical) {
    const int cuts = CountFromEnvironment("ZEL_INFLIGHT_CUTS", 6);
    const uint64_t seed = Payload::SeedForTest();
    Payload random(seed);
    // A cut costs well over a megabyte of the stream (what flows during the
    // resume and before the stall takes hold); the writer goes on until the
    // last cut is resumed, so every cut falls inside a flowing stream.
    constexpr size_t kPerCut = 4u << 20;
    constexpr size_t kChunk = 65536;
    const std::string up = random.Bytes(static_cast<size_t>(cuts + 2) * kPerCut);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::atomic<bool> stopWriting{false};
    std::atomic<size_t> written{0};
    std::atomic<bool> writerDone{false};
    JoinedThread writer(
        [&] {
            while (!stopWriting && written < up.size()) {
                const size_t size = std::min(kChunk, up.size() - written);
                if (!client.host->WriteAll(up.substr(written, size), kLongMs)) break;
                written += size;
            }
            writerDone = true;
        },
        [&] {
            stopWriting = true;
            client.host->ShutDown();
        });

    for (int cut = 0; cut < cuts; ++cut) {
        const std::string at = "cut " + std::to_string(cut) + " seed " + std::to_string(seed) + ": ";
        const uint64_t point = server->ReceivedCount(0) + random.Between(1, 1u << 19);
        ASSERT_TRUE(RunUntil([&] { return Removed() || server->ReceivedCount(0) >= point; }, kLongMs)) << at;
        ASSERT_FALSE(Removed()) << at << LostLines();
        // Real time while stalled: a stall of half a second lets the client
        // be read again, and its data would then fill the queue to its end.
        TimeSeam::SetSpeed(1);
        server->SetReadingPaused(true);
        ASSERT_TRUE(RunUntil([&] { return Removed() || session->ToServerQueueSize() >= kBackedUp; }, kLongMs)) << at;
        ASSERT_FALSE(Removed()) << at << LostLines();
        RunFor(static_cast<int>(random.Between(0, 10)));
        ASSERT_LT(written.load(), up.size()) << at << "the stream ended before the cut";
        const auto how = random.Between(0, 1) ? FakeTunnelServer::Drop::Reset : FakeTunnelServer::Drop::Close;
        server->DropConnection(FakeTunnelServer::kLatest, how);
        TimeSeam::SetSpeed(kSpeed);
        // The reconnect may follow the loss in the same handler: its count
        // shows the loss was seen, where the down state may last no time.
        const auto seen = static_cast<uint32_t>(cut + 1);
        ASSERT_TRUE(RunUntil([&] { return Removed() || session->ReconnectCount() >= seen; })) << at;
        // The next connection's init must be read.
        server->SetReadingPaused(false);
        ASSERT_TRUE(Resumed(seen)) << at << LostLines();
        ASSERT_FALSE(Removed()) << at << LostLines();
        ASSERT_EQ(session->ReconnectCount(), seen) << at;
    }
    stopWriting = true;
    // The loop runs here only: the writer's last chunk needs it to drain.
    ASSERT_TRUE(RunUntil([&] { return writerDone.load(); }, kLongMs)) << "seed " << seed;
    writer.Join();
    const size_t total = written;
    ASSERT_TRUE(RunUntil([&] { return Removed() || server->ReceivedCount(0) >= total; }, kLongMs))
        << "seed " << seed << ": " << LostLines();
    ASSERT_FALSE(Removed()) << "seed " << seed << ": " << LostLines();
    EXPECT_EQ(server->ReceivedCount(0), total);
    EXPECT_EQ(Sha256::Of(server->Received(0)), Sha256::Of(up.substr(0, total))) << "seed " << seed;
    EXPECT_EQ(session->ReconnectCount(), static_cast<uint32_t>(cuts));
    EXPECT_EQ(server->ConnectionCount(), static_cast<size_t>(cuts + 1));
    EXPECT_EQ(logger.CountContaining("data lost"), 0u);
    EXPECT_GT(session->PeakServerUnacked(), 0u);
    EXPECT_LE(session->PeakServerUnacked(), kUnackedLimit) << "seed " << seed;
}

// The whole history (307200 bytes) resent at once, into a server that reads
// at loopback speed or one that stalls and then reads slowly. What the
// socket does not take waits in front of the client data that arrives
// meanwhile; nothing is counted or kept twice.
class SessionFullResendTest : public SessionInFlightTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionFullResendTest, WholeHistoryResendReachesTheServerInOrder) {
    const bool slowReader = GetParam();
    const uint64_t seed = Payload::SeedForTest();
    Payload random(seed);
    const std::string before = random.Bytes(1u << 20);
    const std::string after = random.Bytes(1u << 19);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(client.host->WriteAll(before, kLongMs));
    ASSERT_TRUE(RunUntil([&] { return server->ReceivedCount(0) >= before.size(); }, kLongMs));
    const uint32_t full = session->HistoryBytes();
    ASSERT_GT(full, SentHistory::kHistoryLimit - zel::QMPacketBuffer::kPayloadRoom);
    ASSERT_EQ(session->SentDataBytes() + full, before.size());

    // The server forgets everything the history holds; it answers the
    // resume late enough to have stopped reading by then.
    FakeTunnelServer::InitReply forget;
    forget.byteReceived = session->SentDataBytes();
    forget.delayMs = 100;  // 20 s of virtual time: inside the establishment deadline
    server->SetInitReplyFor(1, forget);
    server->DropConnection(0, FakeTunnelServer::Drop::Close);
    ASSERT_TRUE(RunUntil([&] { return server->Inits().size() >= 2 || Removed(); }, kLongMs));
    if (slowReader) server->SetReadingPaused(true);
    ASSERT_TRUE(Resumed(1));
    ASSERT_FALSE(Removed()) << LostLines();
    EXPECT_EQ(logger.CountContaining("resend " + std::to_string(full) + " bytes"), 1u) << LostLines();
    std::thread writer([&] { EXPECT_TRUE(client.host->WriteAll(after, kLongMs)); });
    if (slowReader) {
        // The stalled server took only part of it: the rest waits queued.
        EXPECT_GT(session->ToServerQueueSize(), 0u);
    }
    const uint64_t total = forget.byteReceived.value() + full + after.size();
    const bool complete = slowReader ? ReadSlowlyUntil(total)
                                     : RunUntil([&] { return Removed() || server->ReceivedCount(0) >= total; }, kLongMs);
    writer.join();
    ASSERT_TRUE(complete && !Removed()) << "seed " << seed << ": " << LostLines();
    EXPECT_EQ(Sha256::Of(server->Received(0)), Sha256::Of(before + after)) << "seed " << seed;
    // Resent bytes are neither counted nor kept again.
    EXPECT_EQ(session->SentDataBytes() + session->HistoryBytes(), before.size() + after.size());
    EXPECT_EQ(owner->sendBytes, before.size() + after.size());
    EXPECT_LE(session->PeakServerUnacked(), kUnackedLimit);
}

INSTANTIATE_TEST_SUITE_P(Readers, SessionFullResendTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("SlowReader") : std::string("Loopback");
                         });

}  // namespace
}  // namespace sessiontest
