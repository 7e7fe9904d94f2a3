/*
 * Checks the helpers around logging: bounded formatting, the millisecond clock, bounded search,
 * function traces, assert reports and the texts for caught exceptions. Helpers that return a value
 * are called directly. Those that write are observed through a recording logger, which the fixture
 * installs before a test and withdraws after it.
 */
#include "log/LogUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "log/Assert.h"
#include "log/FunctionTrace.h"
#include "log/HostLog.h"
#include "log/Log.h"
#include "support/RecordingLogger.h"

namespace {

using zeltest::RecordingLogger;

class LogUtilTest : public ::testing::Test {
protected:
    void SetUp() override { zel::SetHostLogger(&logger); }
    // The logger is a member of the fixture, so the pointer is withdrawn before the fixture is
    // destroyed.
    void TearDown() override { zel::SetHostLogger(nullptr); }
    RecordingLogger logger;
};

TEST(FormatStringTest, KeepsTextOf1599AndDropsTextOf1600) {
    const std::string fits(1599, 'a');
    EXPECT_EQ(zel::FormatString("%s", fits.c_str()), fits);
    EXPECT_EQ(zel::FormatString("%s", std::string(1600, 'a').c_str()), "");
    EXPECT_EQ(zel::FormatString("%s%d", std::string(1598, 'a').c_str(), 7), std::string(1598, 'a') + "7");
    // The limit applies to the finished text: 1598 characters and "7" make 1599 and are kept,
    // while "17" makes 1600 and the whole text is dropped, not shortened.
    EXPECT_EQ(zel::FormatString("%s%d", std::string(1598, 'a').c_str(), 17), "");
}

TEST(FormatStringTest, EmptyResultIsEmpty) { EXPECT_EQ(zel::FormatString("%s", ""), ""); }

// The millisecond clock is UTC since 1970 (reduced to 32 bits), not a tick
// counter: time() taken around it brackets it.
uint64_t UtcMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Bounded by the precise wall clock: time() reads the coarse one, which may
// still show the last second a few milliseconds after the precise one moved on.
TEST(NowMillisecondsTest, IsUtcSince1970) {
    const uint64_t before = UtcMs();
    const uint32_t now = zel::NowMilliseconds();
    const uint64_t after = UtcMs() + 1;
    // Unsigned 32-bit differences hold even when the reduced clock wraps between the readings.
    // They also catch a clock that is too early: one millisecond before the lower bound gives
    // 4294967295, far above the allowed span.
    EXPECT_LE(static_cast<uint32_t>(now - static_cast<uint32_t>(before)), static_cast<uint32_t>(after - before));
}

TEST(BoundedFindTest, Cases) {
    const char* text = "HTTP/1.1 200 OK\r\n\r\n";
    EXPECT_EQ(zel::BoundedFind(text, 100, "200"), text + 9);
    EXPECT_EQ(zel::BoundedFind(text, 11, "200"), nullptr);  // pattern starts inside, ends outside the limit
    // "200" occupies offsets 9 to 11, so 12 is the smallest limit that contains it.
    EXPECT_EQ(zel::BoundedFind(text, 12, "200"), text + 9);
    EXPECT_EQ(zel::BoundedFind(text, 100, "\r\n\r\n"), text + 15);
    EXPECT_EQ(zel::BoundedFind(text, 100, "404"), nullptr);
    // An empty pattern counts as not found, unlike strstr, which returns the start of the text.
    EXPECT_EQ(zel::BoundedFind(text, 100, ""), nullptr);
    EXPECT_EQ(zel::BoundedFind(nullptr, 100, "a"), nullptr);
    EXPECT_EQ(zel::BoundedFind(text, 100, nullptr), nullptr);
    EXPECT_EQ(zel::BoundedFind(text, 0, "H"), nullptr);
    // The pattern is bounded too: only its first 3 characters are sought.
    EXPECT_EQ(zel::BoundedFind("abcX", 3, "abcdef"), zel::BoundedFind("abcX", 3, "abc"));
    // Two null results would also compare equal above; this line shows that a match was found.
    EXPECT_NE(zel::BoundedFind("abcX", 3, "abcdef"), nullptr);
}

TEST_F(LogUtilTest, TraceNameIsCutTo255InBothLines) {
    const std::string name(300, 'n');
    const std::string cut(255, 'n');
    { zel::FunctionTrace trace(name.c_str(), nullptr); }
    // The inner block has ended by now, so the out line is already written. A null detail adds no
    // line between the two.
    EXPECT_EQ(logger.Texts(), (std::vector<std::string>{cut + " in", cut + " out"}));
}

TEST_F(LogUtilTest, TraceWritesDetailAndOutOnUnwinding) {
    try {
        zel::FunctionTrace trace("Op::Name", "detail text");
        // The thrown int leaves the scope of the trace, which is destroyed during unwinding, so
        // its out line is there before the handler ends.
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(logger.Texts(), (std::vector<std::string>{"Op::Name in", "detail text", "Op::Name out"}));
    for (const RecordingLogger::Line& line : logger.Lines()) EXPECT_EQ(line.level, 1);
}

// A path with forward slashes is reported whole, while "c:\dir\file.cpp" is reduced to "file.cpp".
TEST_F(LogUtilTest, ReportAssertCutsAtLastBackslashOnly) {
    zel::ReportAssert("source/log/file.cpp", 12);
    zel::ReportAssert("c:\\dir\\file.cpp", 34);
    ASSERT_EQ(logger.Lines().size(), 2u);
    EXPECT_EQ(logger.Lines()[0].text, "Assert! file:source/log/file.cpp, line:12");
    EXPECT_EQ(logger.Lines()[1].text, "Assert! file:file.cpp, line:34");
    EXPECT_EQ(logger.Lines()[1].level, 3);
}

TEST_F(LogUtilTest, ZelAssertReportsOnlyWhenFalse) {
    ZEL_ASSERT(1 + 1 == 2);
    EXPECT_TRUE(logger.Lines().empty());
    // This form takes the path and line as arguments, so the expected text does not depend on
    // where the test stands.
    ZEL_ASSERT_AT(false, "a\\b\\c.cpp", 9);
    EXPECT_EQ(logger.Texts(), std::vector<std::string>{"Assert! file:c.cpp, line:9"});
}

struct CaughtCase {
    const char* where;
    int expectedLevel;
    std::string expectedText;
};

// The first argument decides both prefix and level: null gives the bare text at level 2, a name
// gives "[name]" in front and level 3. The unknown-exception texts take no name and come at level
// 2.
TEST_F(LogUtilTest, CaughtExceptionTexts) {
    zel::LogCaught(nullptr, zel::QMException("bad", -1));
    zel::LogCaught("Op::Run", zel::QMException("bad", -7));
    // The code 5 appears in parentheses in the line. The rest is compared with what() of the same
    // object, because its wording belongs to the library and platform.
    const boost::system::system_error system(boost::system::error_code(5, boost::system::generic_category()), "io");
    zel::LogCaught(nullptr, system);
    zel::LogCaught("Op::Run", system);
    zel::LogCaught(nullptr, std::runtime_error("boom"));
    zel::LogCaught("Op::Run", std::runtime_error("boom"));
    zel::LogCaughtUnknown(zel::kUnknownCaught);
    zel::LogCaughtUnknown(zel::kUnknownCaughtShort);
    const std::vector<RecordingLogger::Line> lines = logger.Lines();
    const std::vector<std::pair<int, std::string>> expected = {
        {2, "QMException captured: bad(-1)"},
        {3, "[Op::Run]QMException captured: bad(-7)"},
        {2, std::string("boost exception captured(5): ") + system.what()},
        {3, std::string("[Op::Run]boost exception captured(5): ") + system.what()},
        {2, "stl exception captured: boom"},
        {3, "[Op::Run]stl exception captured: boom"},
        {2, "unknown exception captured"},
        {2, "unkown exception."},
    };
    // Stops the test on a count mismatch, before the loop could index past the end of lines.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].level, expected[i].first) << i;
        EXPECT_EQ(lines[i].text, expected[i].second) << i;
    }
}

}  // namespace
