// Peers that make the session repeat a warning line as often as they like:
// each line keeps its text and first appearance, and the repeats are
// counted into summary lines instead of written one by one.
#include "service/proxy/ZELProxySession.h"

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "log/LogUtil.h"
#include "log/RepeatedLine.h"
#include "service/proxy/RelayQueue.h"
#include "support/FakeTunnelServer.h"

namespace sessiontest {
namespace {

using zeltest::FakeTunnelServer;

constexpr int kLongMs = 20000;

class SessionLogFloodTest : public SessionTest {
protected:
    std::string Tag(const boost::shared_ptr<zel::ZELProxySession>& session) const {
        return "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    }
    // Lines that show `text`, written as they are or summarised: how many
    // there were, and how many events they stand for.
    struct Tally {
        size_t lines = 0;
        uint64_t events = 0;
    };
    Tally Count(const std::string& text) const {
        static const std::regex summary(R"( \((\d+) more like it in \d+ ms\)$)");
        Tally tally;
        for (const std::string& line : logger.Texts()) {
            if (line.find(text) == std::string::npos) continue;
            ++tally.lines;
            std::smatch match;
            tally.events += std::regex_search(line, match, summary) ? std::stoull(match[1]) : 1;
        }
        return tally;
    }
    // At most a line and a summary per window of the library's clock, and
    // one more summary at the end.
    static size_t LineBound(uint32_t elapsedMs) { return 2 * (elapsedMs / zel::RepeatedLine::kWindowMs + 1) + 1; }
};

// A destination that sends its bytes one at a time, each a piece of the
// magic: every read is a "slice".
TEST_F(SessionLogFloodTest, SingleBytesFromTheDestinationAreSummarised) {
    constexpr int kBytes = 1000;
    FakeTunnelServer server;
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }));
    const uint32_t start = zel::NowMilliseconds();
    std::string got;
    for (int i = 0; i < kBytes; ++i) {
        server.PushToClient(0, "K");
        // One byte per read: the next goes out once this one arrived.
        ASSERT_TRUE(PollUntil([&] {
            got += client.host->ReadSome(0);
            return got.size() == static_cast<size_t>(i + 1);
        })) << "byte " << i;
    }
    const uint32_t elapsed = zel::NowMilliseconds() - start;
    EXPECT_EQ(got, std::string(kBytes, 'K'));
    const std::string line = Tag(session) + " recv msg slice!";
    EXPECT_GE(logger.Count(line), 1u) << "the first one is written as it is";
    owner->listed->Close();  // as the channel does when it lets the session go
    const Tally tally = Count(line);
    EXPECT_EQ(tally.events, static_cast<uint64_t>(kBytes)) << logger.Transcript();
    EXPECT_LE(tally.lines, LineBound(elapsed)) << logger.Transcript();
}

// A queue that grows from its warning length to its limit: one size line
// per queued block until now.
struct QueueCase {
    const char* name;
    bool towardsServer;
};

class SessionQueueFloodTest : public SessionLogFloodTest, public ::testing::WithParamInterface<QueueCase> {
protected:
    FakeTunnelServer server;
};

TEST_P(SessionQueueFloodTest, SizeLinesOfAGrowingQueueAreSummarised) {
    const bool up = GetParam().towardsServer;
    if (up) {
        server.SetRelay(FakeTunnelServer::Relay::Sink);
    } else {
        FakeTunnelServer::InitReply reply;
        reply.repeatForever = std::string(4096, 'e');
        server.SetInitReply(reply);
    }
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }));
    const uint32_t start = zel::NowMilliseconds();
    std::atomic<bool> stop{false};
    std::thread flood;
    if (up) {
        server.SetReadingPaused(true);
        // Writes on while held back: the queue grows once the session
        // counts the stalled server as stopped.
        flood = std::thread([&] {
            const std::string block(65536, 'f');
            while (!stop) client.host->WriteAll(block, 200);
        });
    } else {
        int small = 4096;
        EXPECT_EQ(::setsockopt(client.host->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    }
    const bool removed = RunUntil([&] { return Removed(); }, kLongMs);
    stop = true;
    if (flood.joinable()) flood.join();
    ASSERT_TRUE(removed) << logger.Transcript();
    const uint32_t elapsed = zel::NowMilliseconds() - start;
    const std::string label = up ? "sendToServerBuffer size:" : "sendToClientBuffer size:";
    // Every block queued from the warning length on, the one that found
    // the queue full included.
    const uint64_t events = zel::RelayQueue::kQueueLimit - zel::RelayQueue::kQueueWarn + 1;
    const Tally tally = Count(label);
    EXPECT_EQ(tally.events, events) << logger.Transcript();
    EXPECT_LE(tally.lines, LineBound(elapsed)) << logger.Transcript();
    EXPECT_EQ(logger.Count(label + std::to_string(zel::RelayQueue::kQueueWarn)), 1u) << "the first as it is";
}

INSTANTIATE_TEST_SUITE_P(Directions, SessionQueueFloodTest,
                         ::testing::Values(QueueCase{"TowardsTheServer", true}, QueueCase{"TowardsTheClient", false}),
                         [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sessiontest
