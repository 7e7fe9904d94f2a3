/*
 * Checks how a line that comes again and again is thinned out: the first is written, later ones
 * are held and counted, and a summary with the last text and the count follows on Flush or when a
 * write comes after the window. Output is read from a recording logger, and time is moved through
 * the time seam, not waited for.
 */
#include "log/RepeatedLine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/HostLog.h"
#include "log/LogLevels.h"
#include "platform/TimeSeam.h"
#include "support/RecordingLogger.h"

namespace {

using zel::RepeatedLine;
using zel::TimeSeam;

class RepeatedLineTest : public ::testing::Test {
protected:
    void SetUp() override { zel::SetHostLogger(&logger); }
    void TearDown() override {
        zel::SetHostLogger(nullptr);
        TimeSeam::Reset();
    }
    zeltest::RecordingLogger logger;
    RepeatedLine line{zel::kHostWarn, zel::kLogWarn};
};

TEST_F(RepeatedLineTest, FirstIsWrittenRepeatsAreCountedAndSummarised) {
    for (int i = 0; i < 1000; ++i) line.Write("size:" + std::to_string(100 + i));
    // The texts all differ and still count as repeats, since holding goes by the RepeatedLine
    // object and not by the text. Of 1000 writes one is written and 999 are held, the last being
    // 100 + 999 = 1099.
    ASSERT_EQ(logger.Texts(), std::vector<std::string>{"size:100"});
    EXPECT_EQ(logger.Lines()[0].level, zel::kHostWarn);
    line.Flush();
    ASSERT_EQ(logger.Lines().size(), 2u);
    // The last held text, and how many were held.
    EXPECT_EQ(logger.Texts()[1].rfind("size:1099 (999 more like it in ", 0), 0u) << logger.Texts()[1];
    line.Flush();
    EXPECT_EQ(logger.Lines().size(), 2u) << "nothing held, nothing written";
}

TEST_F(RepeatedLineTest, RepeatAfterTheWindowWritesTheSummaryThenTheLine) {
    line.Write("slice!");
    line.Write("slice!");
    line.Write("slice!");
    // Moving the clock by exactly the window length is enough to end it.
    TimeSeam::Advance(RepeatedLine::kWindowMs);
    line.Write("slice!");
    line.Write("slice!");
    const std::vector<std::string> texts = logger.Texts();
    ASSERT_EQ(texts.size(), 3u) << logger.Transcript();
    EXPECT_EQ(texts[0], "slice!");
    // Calling rfind with position 0 tests for a prefix, which leaves out the elapsed time that
    // follows and varies.
    EXPECT_EQ(texts[1].rfind("slice! (2 more like it in ", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2], "slice!");
    // The write after the window was written and opened a new one, so only the fifth write is
    // held.
    line.Flush();
    ASSERT_EQ(logger.Lines().size(), 4u);
    EXPECT_EQ(logger.Texts()[3].rfind("slice! (1 more like it in ", 0), 0u) << logger.Texts()[3];
}

TEST_F(RepeatedLineTest, HeldRepeatsAreNotFormattedOnlyTheLastAtFlush) {
    std::vector<int> formatted;
    for (int i = 0; i < 100; ++i) {
        // A callable is run only when its text is needed. It captures i by value, so the one still
        // held at Flush yields 99, and 1 to 98 are never formatted.
        line.Write([&formatted, i] {
            formatted.push_back(i);
            return "size:" + std::to_string(i);
        });
    }
    EXPECT_EQ(formatted, std::vector<int>{0});
    line.Flush();
    EXPECT_EQ(formatted, (std::vector<int>{0, 99}));
    ASSERT_EQ(logger.Lines().size(), 2u);
    EXPECT_EQ(logger.Texts()[1].rfind("size:99 (99 more like it in ", 0), 0u) << logger.Texts()[1];
}

TEST_F(RepeatedLineTest, TextIsWrittenLiterally) {
    // The percent signs must come through unchanged, so the text cannot be used as a format string
    // on its way to the logger.
    line.Write("100%s %n done");
    EXPECT_EQ(logger.Texts(), std::vector<std::string>{"100%s %n done"});
}

}  // namespace
