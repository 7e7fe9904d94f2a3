/*
 * Checks that a host log line reaches the installed logger with its level, module and formatted
 * text, and that a logger call costing 20 ms on the tick counter adds a line about the cost. The
 * fixture installs a recording logger before a test and removes it afterwards. The timing tests
 * replace the tick source, so they never wait for real time.
 */
#include "log/HostLog.h"

#include <gtest/gtest.h>

#include "log/Log.h"
#include "platform/TimeSeam.h"
#include "support/RecordingLogger.h"

namespace {

using zel::TimeSeam;
using zeltest::RecordingLogger;

class HostLogTest : public ::testing::Test {
protected:
    void SetUp() override { zel::SetHostLogger(&logger); }
    void TearDown() override {
        zel::SetHostLogger(nullptr);
        TimeSeam::Reset();
    }
    RecordingLogger logger;
};

TEST_F(HostLogTest, NoLoggerInstalledMakesNoCall) {
    zel::SetHostLogger(nullptr);
    zel::HostLog(1, "ZEL", "line %d", 1);
    EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(HostLogTest, WritesFormattedLineWithModule) {
    ZEL_WARN("value %u and %s", 7u, "text");
    ASSERT_EQ(logger.Lines().size(), 1u);
    EXPECT_EQ(logger.Lines()[0].level, 2);
    EXPECT_EQ(logger.Lines()[0].text, "value 7 and text");
    EXPECT_EQ(logger.lastModule, "ZEL");
}

// A logger call measured at `costMs` on the tick counter.
void LogWithCost(RecordingLogger& logger, uint32_t costMs) {
    uint32_t tick = 1000;
    bool first = true;
    TimeSeam::SetTickSource([&] {
        uint32_t now = tick;
        // Only the first reading moves the clock: with costMs 20 it returns 1000 and later
        // readings return 1020.
        if (first) tick += costMs;
        first = false;
        return now;
    });
    logger.Clear();
    zel::HostLog(1, "ZEL", "slow");
    // The tick source refers to locals of this function, so it must be removed before they go.
    TimeSeam::SetTickSource(nullptr);
}

TEST_F(HostLogTest, NineteenMillisecondsGivesNoWarning) {
    LogWithCost(logger, 19);
    EXPECT_EQ(logger.Texts(), std::vector<std::string>{"slow"});
}

TEST_F(HostLogTest, TwentyMillisecondsGivesOneWarning) {
    LogWithCost(logger, 20);
    ASSERT_EQ(logger.Lines().size(), 2u);
    EXPECT_EQ(logger.Lines()[1].level, 2);
    EXPECT_EQ(logger.Lines()[1].text, "KXLogger->log consumed 20 millisecond!");
}

TEST_F(HostLogTest, TimingSurvivesTickCounterWrap) {
    uint32_t tick = 0xFFFFFFF0u;
    TimeSeam::SetTickSource([&] {
        uint32_t now = tick;
        tick += 0x20;  // every reading 32 ms later, across the wrap
        return now;
    });
    // The readings are 0xFFFFFFF0 and then 0x10; their unsigned 32-bit difference is still 0x20,
    // which is 32.
    zel::HostLog(1, "ZEL", "wrap");
    TimeSeam::SetTickSource(nullptr);
    EXPECT_EQ(logger.Count("KXLogger->log consumed 32 millisecond!"), 1u);
}

TEST_F(HostLogTest, LoggerSlowOnEveryCallGivesOneWarningPerLine) {
    uint32_t tick = 0;
    TimeSeam::SetTickSource([&] { return tick += 50; });
    for (int i = 0; i < 3; ++i) zel::HostLog(1, "ZEL", "line %d", i);
    TimeSeam::SetTickSource(nullptr);
    EXPECT_EQ(logger.CountContaining("KXLogger->log consumed"), 3u);
    // Three lines and three warnings: a warning is not itself followed by another one, although
    // the clock moves 50 ms at every reading.
    EXPECT_EQ(logger.Lines().size(), 6u);
}

}  // namespace
