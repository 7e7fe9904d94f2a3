/*
 * Checks the internal log from a message to the finished line held in a sink. A message has to
 * pass both the log's own level and the sink's, and is stored with a time stamp, a number and a
 * level tag; equal messages in a row are folded together. The log is one shared instance, so sinks
 * attached through the fixture are removed after the test and the level returns to 0. Two tests
 * queue into a sink directly, without attaching it.
 */
#include "log/QMLog.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <regex>
#include <string>
#include <vector>

#include "log/Log.h"
#include "log/QMLogSink.h"

namespace {

using zel::QMLog;
using zel::QMLogSink;

class QMLogTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The log outlives the test, so a sink left attached would go on collecting lines from
        // later tests.
        for (const auto& sink : sinks) QMLog::Instance().RemoveSink(sink);
        QMLog::Instance().SetLevel(0);
    }
    boost::shared_ptr<QMLogSink> AddSink(int level) {
        sinks.push_back(boost::make_shared<QMLogSink>(level));
        QMLog::Instance().AddSink(sinks.back());
        return sinks.back();
    }
    static std::vector<std::string> Lines(const boost::shared_ptr<QMLogSink>& sink) {
        // The list is held in a local so that begin and end surely belong to the same list.
        const std::list<std::string> lines = sink->Lines();
        return std::vector<std::string>(lines.begin(), lines.end());
    }
    // The message part of a finished line.
    static std::string Message(const std::string& line) {
        const size_t at = line.find("]: ");
        // The 3 skips the "]: " mark itself; a line without the mark is returned whole.
        return at == std::string::npos ? line : line.substr(at + 3);
    }
    std::vector<boost::shared_ptr<QMLogSink>> sinks;
};

TEST_F(QMLogTest, LevelZeroOrNoSinkRecordsNothing) {
    QMLog::Instance().SetLevel(7);
    QMLog::Instance().Log(1, "no sink %d", 1);  // nothing to record into; must not fail
    const auto sink = AddSink(7);
    QMLog::Instance().SetLevel(0);
    for (int level = 1; level <= 7; ++level) QMLog::Instance().Log(level, "line %d", level);
    EXPECT_TRUE(sink->Lines().empty());
}

TEST_F(QMLogTest, LineFormatAndSinkLevel) {
    QMLog::Instance().SetLevel(4);
    const auto sink = AddSink(3);
    // Level 4 passes the log but not the sink, which stops at 3. Level 5 is above both and -1 is
    // refused, so only the warn line remains.
    QMLog::Instance().Log(4, "info %d", 1);
    QMLog::Instance().Log(3, "warn %d", 2);
    QMLog::Instance().Log(5, "debug");  // above the log's own level
    QMLog::Instance().Log(-1, "negative");
    const std::vector<std::string> lines = Lines(sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[-?\d+\]\[warn\]: warn 2\r\n)")))
        << lines[0];
}

TEST_F(QMLogTest, LevelAboveSevenRefused) {
    // Log and sink both admit up to 100 here, so the refusal of level 8 can only come from the
    // fixed upper bound of 7.
    QMLog::Instance().SetLevel(100);
    const auto sink = AddSink(100);
    QMLog::Instance().Log(8, "eight");
    QMLog::Instance().Log(7, "seven");
    const std::vector<std::string> lines = Lines(sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[all]: seven"), std::string::npos);
}

TEST_F(QMLogTest, RepeatsFoldIntoCountAfterLineBreak) {
    QMLog::Instance().SetLevel(7);
    const auto sink = AddSink(7);
    for (int i = 0; i < 3; ++i) QMLog::Instance().Log(4, "same");
    QMLog::Instance().Log(4, "other");
    QMLog::Instance().Log(4, "third");
    const std::vector<std::string> lines = Lines(sink);
    // The first "same" is stored and its two repeats become a count in that same entry, behind its
    // line break. Five calls therefore leave three entries.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Message(lines[0]), "same\r\n(repeat 2 times)");
    EXPECT_EQ(Message(lines[1]), "other\r\n");
    EXPECT_EQ(Message(lines[2]), "third\r\n");
}

TEST_F(QMLogTest, QueueStopsAt2049Lines) {
    const auto sink = boost::make_shared<QMLogSink>(7);
    for (int i = 0; i < 2100; ++i) sink->Queue("line " + std::to_string(i) + "\r\n");
    const std::vector<std::string> lines = Lines(sink);
    // Entries 0 to 2048 are kept and the last 51 are dropped: a full queue refuses new lines and
    // does not push out old ones.
    ASSERT_EQ(lines.size(), 2049u);
    EXPECT_EQ(lines.back(), "line 2048\r\n");
}

TEST_F(QMLogTest, DisabledSinkTakesNothing) {
    const auto sink = boost::make_shared<QMLogSink>(7, false);
    sink->Queue("x");
    EXPECT_TRUE(sink->Lines().empty());
}

TEST_F(QMLogTest, OverlongLineIsQueuedEmpty) {
    QMLog::Instance().SetLevel(7);
    const auto sink = AddSink(7);
    QMLog::Instance().Log(4, "%s", std::string(1590, 'x').c_str());
    // The bracketed time stamp alone adds 21 characters to the 1590. The result is an empty entry,
    // not a shortened line, and it still takes a place in the queue.
    EXPECT_EQ(Lines(sink), std::vector<std::string>{""});
}

TEST_F(QMLogTest, AssertWritesFullPathOnlyWhenFalse) {
    QMLog::Instance().SetLevel(7);
    const auto sink = AddSink(7);
    QMLog::Instance().Assert(true, "a\\b.cpp", 1);
    EXPECT_TRUE(sink->Lines().empty());
    QMLog::Instance().Assert(false, "a\\b.cpp", 2);
    const std::vector<std::string> lines = Lines(sink);
    ASSERT_EQ(lines.size(), 1u);
    // The directory stays in the text here, unlike in zel::ReportAssert, which cuts at the last
    // backslash.
    EXPECT_NE(lines[0].find("[assert]: Assert: a\\b.cpp(2)\r\n"), std::string::npos);
}

TEST_F(QMLogTest, ZelLogWritesInternalCopyAtItsOwnLevel) {
    QMLog::Instance().SetLevel(7);
    const auto sink = AddSink(7);
    // The fixture installs no host logger, so the internal copy does not depend on one. The tag is
    // that of level 3 in this log, though a host logger gets the same macro as level 2.
    ZEL_WARN("warned %d", 3);
    const std::vector<std::string> lines = Lines(sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[warn]: warned 3"), std::string::npos);
}

}  // namespace
