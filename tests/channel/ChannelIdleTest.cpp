// The channel's 5-second tick on the time seam: idle sessions closed after
// 120 s (or the host's limit), an empty channel removed at its ninth
// consecutive empty tick.
//
// Virtual time runs kSpeed times faster, so a tick takes 50 ms. Where time
// flows only lower bounds are asserted: a line can come late on a loaded
// machine, never early. Both sides of a limit are shown on a frozen clock,
// which only the test moves, and by the rule itself tick by tick.
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/proxy/IdleRule.h"

#include "ChannelHarness.h"
#include "log/LogUtil.h"
#include "platform/TimeSeam.h"
#include "support/LoopbackClient.h"
#include "support/SocketFd.h"
#include "zelclient.h"

namespace zeltest {
namespace {

constexpr uint32_t kSpeed = 100;
constexpr uint32_t kTickMs = 5000;
constexpr uint32_t kSessionIdleMs = 120000;
// The timers run on the UTC clock, virtual time on the monotonic one.
constexpr uint32_t kClockSlackMs = 100;

uint32_t Since(uint32_t then) { return zel::NowMilliseconds() - then; }

class IdleTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        zel::TimeSeam::SetSpeed(kSpeed);
        logger.SetHook([this](const RecordingLogger::Line& line) {
            const uint32_t now = zel::NowMilliseconds();
            if (line.text.find("idle remove") != std::string::npos) removedAt = now;
            if (line.text.find("idle close") != std::string::npos) idleClosedAt = now;
            if (line.text.rfind("session(", 0) == 0 && line.text.find(") destroy") != std::string::npos)
                destroyedAt = now;
        });
    }
    void TearDown() override {
        logger.SetHook(nullptr);
        ChannelTest::TearDown();
    }

    static std::string RemoveLine(uint16_t localPort, uint16_t port) {
        return "proxy channel(127.0.0.1:" + std::to_string(localPort) + "-->127.0.0.2:" + std::to_string(port) +
               ") idle remove";
    }

    std::atomic<uint32_t> removedAt{0}, idleClosedAt{0}, destroyedAt{0};
};

TEST_F(IdleTest, ChannelWithoutConnectionsIsRemovedAtTheNinthTick) {
    const uint32_t opened = zel::NowMilliseconds();
    const uint16_t port = OpenChannel("127.0.0.2", 80);
    ASSERT_TRUE(logger.WaitFor(RemoveLine(port, 80), 10000));
    EXPECT_GE(removedAt - opened, 9 * kTickMs - kClockSlackMs);
    EXPECT_EQ(logger.CountContaining("idle remove"), 1u);
    // Gone from the table: the listener is closed and the next call opens anew.
    EXPECT_FALSE(ListensInThisProcess(port));
    OpenChannel("127.0.0.2", 80);
    EXPECT_EQ(logger.CountContaining(") succ"), 2u);
}

TEST_F(IdleTest, ASessionRestartsTheCountOfEmptyTicks) {
    const uint16_t port = OpenChannel("127.0.0.2", 81);
    const uint32_t opened = zel::NowMilliseconds();
    ASSERT_TRUE(Eventually([&] { return Since(opened) > 6 * kTickMs; }, 10000));
    {
        LoopbackClient client("127.0.0.1", port);
        ASSERT_TRUE(client.WriteAll("hold"));
        ASSERT_EQ(client.ReadExactly(4), "hold");
        const uint32_t connected = zel::NowMilliseconds();
        ASSERT_TRUE(Eventually([&] { return Since(connected) > 2 * kTickMs; }, 10000));
    }
    ASSERT_TRUE(Eventually([&] { return destroyedAt != 0; }));
    ASSERT_TRUE(logger.WaitFor(RemoveLine(port, 81), 10000));
    // The first empty tick comes at most one tick after the session left.
    EXPECT_GE(removedAt - destroyedAt, 8 * kTickMs - kClockSlackMs);
}

// A host that asks for the channel again just before its removal must not
// be handed a port that closes at the next tick.
TEST_F(IdleTest, AskingForTheChannelAgainRestartsTheCountOfEmptyTicks) {
    const uint16_t port = OpenChannel("127.0.0.2", 82);
    const uint32_t opened = zel::NowMilliseconds();
    ASSERT_TRUE(Eventually([&] { return Since(opened) > 7 * kTickMs; }, 10000));
    ASSERT_EQ(removedAt.load(), 0u);
    const uint32_t reopened = zel::NowMilliseconds();
    ASSERT_EQ(OpenChannel("127.0.0.2", 82), port);
    ASSERT_TRUE(logger.WaitFor(RemoveLine(port, 82), 10000));
    // The count starts again at the second call: nine more empty ticks, of
    // which the first may come at once.
    EXPECT_GE(removedAt - reopened, 8 * kTickMs - kClockSlackMs);
    EXPECT_EQ(logger.CountContaining(") succ"), 1u);
}

TEST_F(IdleTest, SessionIdleFor120SecondsIsClosedWhileAnActiveOneStays) {
    const uint16_t port = OpenChannel("127.0.0.2", 82);
    const uint32_t lastData = zel::NowMilliseconds();
    LoopbackClient quiet("127.0.0.1", port);
    ASSERT_TRUE(quiet.WriteAll("once"));
    ASSERT_EQ(quiet.ReadExactly(4), "once");
    LoopbackClient busy("127.0.0.1", port);
    const std::string closeLine = "session(127.0.0.1:" + std::to_string(LocalPort(quiet.Fd())) + ") idle close";
    while (idleClosedAt == 0 && Since(lastData) < 2 * kSessionIdleMs) {
        ASSERT_TRUE(busy.WriteAll("tick"));
        ASSERT_EQ(busy.ReadExactly(4), "tick");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 10 s of virtual time
    }
    ASSERT_TRUE(logger.WaitFor(closeLine, 1));
    EXPECT_GE(idleClosedAt - lastData, kSessionIdleMs - kClockSlackMs);
    EXPECT_EQ(logger.CountContaining("idle close"), 1u);
    EXPECT_TRUE(quiet.WaitForClose());
    // The busy session goes on, and the channel with it.
    ASSERT_TRUE(busy.WriteAll("still"));
    EXPECT_EQ(busy.ReadExactly(5), "still");
    EXPECT_EQ(logger.CountContaining("idle remove"), 0u);
}

// A local client that connects and never sends: the session is set up, the
// server gets its init and no byte more, and the idle rule ends it.
TEST_F(IdleTest, ClientThatNeverSendsIsClosedByTheIdleRule) {
    const uint16_t port = OpenChannel("127.0.0.2", 83);
    const uint32_t connectedAt = zel::NowMilliseconds();
    LoopbackClient silent("127.0.0.1", port);
    ASSERT_TRUE(server->WaitForInits(1));
    const std::string closeLine = "session(127.0.0.1:" + std::to_string(LocalPort(silent.Fd())) + ") idle close";
    ASSERT_TRUE(logger.WaitFor(closeLine, 10000)) << logger.Transcript();
    EXPECT_GE(idleClosedAt - connectedAt, kSessionIdleMs - kClockSlackMs);
    EXPECT_TRUE(silent.WaitForClose());
    EXPECT_EQ(server->ReceivedCount(0), 0u);
    EXPECT_EQ(server->ConnectionCount(), 1u);
    EXPECT_EQ(logger.CountContaining("local packet received"), 0u);
}

// Both sides of every bound of the rule, with no clock at all.
TEST(IdleRuleTest, EmptyChannelIsRemovedAtTheNinthEmptyTickInARowAndNotBefore) {
    zel::IdleRule rule;
    for (int tick = 1; tick <= 8; ++tick) EXPECT_FALSE(rule.Tick(false)) << "empty tick " << tick;
    EXPECT_FALSE(rule.Tick(true));  // a session starts the count again
    for (int tick = 1; tick <= 8; ++tick) EXPECT_FALSE(rule.Tick(false)) << "empty tick " << tick << " after";
    EXPECT_TRUE(rule.Tick(false));
}

struct SessionIdleCase {
    uint32_t now;
    uint32_t lastActive;
    uint32_t limitSeconds;
    bool idle;
};

TEST(IdleRuleTest, SessionIsIdleFromItsLimitOnNeverWithoutOne) {
    const SessionIdleCase cases[] = {
        {1000 + 119999, 1000, 120, false},
        {1000 + 120000, 1000, 120, true},
        {1000 + 2999, 1000, 3, false},
        {1000 + 3000, 1000, 3, true},
        {86400000 + 5, 5, 86400, true},
        {86400000 + 4, 5, 86400, false},
        {119999u - 10u, 0xFFFFFFF6u, 120, false},  // the 32-bit stamp wrapped meanwhile
        {120000u - 10u, 0xFFFFFFF6u, 120, true},
        {0x7FFFFFFFu, 0, 0, false},  // switched off
        {0xFFFFFFFFu, 0, 0, false},
    };
    for (const SessionIdleCase& c : cases)
        EXPECT_EQ(zel::IdleRule::SessionIdle(c.now, c.lastActive, c.limitSeconds), c.idle)
            << c.now << " - " << c.lastActive << " limit " << c.limitSeconds;
}

struct LimitCase {
    const char* extraParams;  // added to the harness's tunnel parameters
    uint32_t limitMs;
};

void PrintTo(const LimitCase& limit, std::ostream* out) { *out << "limit_" << limit.limitMs << "_ms"; }

class IdleLimitTest : public IdleTest, public ::testing::WithParamInterface<LimitCase> {
protected:
    void SetUp() override {
        IdleTest::SetUp();
        ZELClientSetTunnelParams("zelport=" + std::to_string(server->Port()) + GetParam().extraParams);
    }
    static std::string CloseLine(const LoopbackClient& client) {
        return "session(127.0.0.1:" + std::to_string(LocalPort(client.Fd())) + ") idle close";
    }
};

// On a frozen clock every tick sees the same time: a session one millisecond
// short of the limit stays however many ticks pass, and the next millisecond
// closes it. The older session, listed behind it, shows a tick has judged both.
TEST_P(IdleLimitTest, SessionStaysJustBelowTheLimitAndIsClosedAtIt) {
    const uint32_t limitMs = GetParam().limitMs;
    const uint32_t gapMs = limitMs / 4;
    zel::TimeSeam::Freeze();
    const uint16_t port = OpenChannel("127.0.0.2", 84);
    LoopbackClient younger("127.0.0.1", port);
    ASSERT_TRUE(younger.WriteAll("one"));
    ASSERT_EQ(younger.ReadExactly(3), "one");
    LoopbackClient older("127.0.0.1", port);
    ASSERT_TRUE(older.WriteAll("two"));
    ASSERT_EQ(older.ReadExactly(3), "two");
    zel::TimeSeam::Advance(gapMs);
    ASSERT_TRUE(younger.WriteAll("three"));
    ASSERT_EQ(younger.ReadExactly(5), "three");

    zel::TimeSeam::Advance(limitMs - 1);
    ASSERT_TRUE(logger.WaitFor(CloseLine(older), 10000)) << logger.Transcript();
    EXPECT_EQ(logger.CountContaining(CloseLine(younger)), 0u);
    EXPECT_TRUE(older.WaitForClose());
    const std::string olderEnd = "session(127.0.0.1:" + std::to_string(LocalPort(older.Fd())) +
                                 ") ended by the idle rule: no data for " +
                                 std::to_string((gapMs + limitMs - 1) / 1000) + " s, the limit is " +
                                 std::to_string(limitMs / 1000) + " s (tunnel parameter idle=SECONDS sets it, " +
                                 "0 switches it off)";
    EXPECT_EQ(logger.CountContaining(olderEnd), 1u) << logger.Transcript();

    zel::TimeSeam::Advance(1);
    ASSERT_TRUE(logger.WaitFor(CloseLine(younger), 10000)) << logger.Transcript();
    EXPECT_TRUE(younger.WaitForClose());
    EXPECT_EQ(logger.CountContaining("idle close"), 2u);
    EXPECT_EQ(logger.CountContaining("ended by the idle rule"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Limits, IdleLimitTest,
                         ::testing::Values(LimitCase{"", kSessionIdleMs}, LimitCase{";idle=3", 3000},
                                           LimitCase{";deadpeer=5;idle=600", 600000}));

// Switched off, no limit applies: a day without data later the session still
// carries. A second channel, opened afterwards and left empty, is removed at
// its ninth tick; the first channel's own ticks have passed meanwhile.
TEST_F(IdleTest, SwitchedOffTheRuleClosesNoSession) {
    ZELClientSetTunnelParams("zelport=" + std::to_string(server->Port()) + ";idle=0");
    zel::TimeSeam::Freeze();
    const uint16_t port = OpenChannel("127.0.0.2", 85);
    LoopbackClient quiet("127.0.0.1", port);
    ASSERT_TRUE(quiet.WriteAll("once"));
    ASSERT_EQ(quiet.ReadExactly(4), "once");
    zel::TimeSeam::Advance(86400000);
    const uint16_t witness = OpenChannel("127.0.0.2", 86);
    ASSERT_TRUE(logger.WaitFor(RemoveLine(witness, 86), 10000)) << logger.Transcript();
    EXPECT_EQ(logger.CountContaining("idle close"), 0u);
    ASSERT_TRUE(quiet.WriteAll("still"));
    EXPECT_EQ(quiet.ReadExactly(5), "still");
}

// Switched off, the rule still ends a session whose server is gone: its
// reconnects are refused, and after 120 s without data it is closed.
TEST_F(IdleTest, SwitchedOffTheRuleStillEndsASessionWhoseServerIsUnreachable) {
    ZELClientSetTunnelParams("zelport=" + std::to_string(server->Port()) + ";idle=0");
    zel::TimeSeam::Freeze();
    const uint16_t port = OpenChannel("127.0.0.2", 87);
    LoopbackClient orphan("127.0.0.1", port);
    ASSERT_TRUE(orphan.WriteAll("once"));
    ASSERT_EQ(orphan.ReadExactly(4), "once");
    const std::string tag = "session(127.0.0.1:" + std::to_string(LocalPort(orphan.Fd())) + ")";
    server.reset();
    ASSERT_TRUE(Eventually([&] {
        return logger.Contains(tag + " will reconnect server") || logger.Contains(tag + " try reconnect");
    }, 10000)) << logger.Transcript();
    zel::TimeSeam::Advance(kSessionIdleMs);
    ASSERT_TRUE(logger.WaitFor(tag + " idle close", 10000)) << logger.Transcript();
    EXPECT_EQ(logger.CountContaining(tag + " ended by the idle rule: no data for 120 s, the limit is 120 s"), 1u)
        << logger.Transcript();
    EXPECT_TRUE(orphan.WaitForClose());
}

// Only a session without a live server connection is held to the default,
// and never to more than the host's own shorter limit.
TEST(IdleRuleTest, HostLimitAppliesToLiveSessionsOthersAreHeldToTheDefault) {
    struct Case {
        uint32_t hostLimit;
        bool serverLive;
        uint32_t limit;
    };
    const Case cases[] = {
        {0, true, 0},       {0, false, 120},   {600, true, 600}, {600, false, 120},
        {120, false, 120},  {30, true, 30},    {30, false, 30},  {86400, false, 120},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zel::IdleRule::SessionLimit(c.hostLimit, c.serverLive), c.limit)
            << "host limit " << c.hostLimit << (c.serverLive ? " live" : " not live");
}

}  // namespace
}  // namespace zeltest
