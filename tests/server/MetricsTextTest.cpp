// The Prometheus text writer and the histogram behind it; the writer's
// output is also read back by Debian's Prometheus client parser.

#include "MetricsText.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "Histogram.h"
#include "MetricsScrape.h"
#include "support/RequiredPeer.h"

namespace zeltest {
namespace {

using zel::server::Histogram;
using zel::server::MetricsText;

TEST(MetricsTextTest, LabelValuesAndHelpAreEscaped) {
    struct Case {
        std::string raw;
        std::string label;
        std::string help;
    };
    // Backslash and line feed are escaped in both places, the double quote only in label values,
    // which stand in quotes themselves. A backslash followed by the letter n in the input gets its
    // backslash doubled, so it cannot be confused with an escaped line feed. Tabs and UTF-8 bytes
    // pass through unchanged.
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
        {"two\nlines", "two\\nlines", "two\\nlines"},
        {"\\n is not a line break", "\\\\n is not a line break", "\\\\n is not a line break"},
        {"tab\tand caf\xc3\xa9", "tab\tand caf\xc3\xa9", "tab\tand caf\xc3\xa9"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MetricsText::EscapeLabelValue(c.raw), c.label) << c.raw;
        EXPECT_EQ(MetricsText::EscapeHelp(c.raw), c.help) << c.raw;
    }
}

TEST(MetricsTextTest, ValuesAreWrittenInFullOrAsTheirSpecialNames) {
    struct Case {
        double value;
        std::string text;
    };
    // The text has as many digits as the double needs: 0.1 + 0.2 differs from 0.3 and takes 17,
    // while 0.005 written with 17 would end in a stray 1. NaN can be checked here because the
    // texts are compared, not the numbers.
    const Case cases[] = {
        {0, "0"},
        {0.005, "0.005"},
        {2.5, "2.5"},
        {10, "10"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "1e-07"},
        {123456789012.0, "123456789012"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const Case& c : cases) EXPECT_EQ(MetricsText::FormatValue(c.value), c.text);
}

TEST(MetricsTextTest, FamiliesHaveOneHeaderAndHistogramsCumulativeBuckets) {
    MetricsText text;
    text.Family("zel_x_total", "counter", "Things.\nCounted \\ here.");
    text.Sample("zel_x_total", {{"kind", "a"}}, uint64_t{3});
    // Announcing the same family again must add no second header; the expected text has one HELP
    // and one TYPE line above both samples.
    text.Family("zel_x_total", "counter", "Things.\nCounted \\ here.");
    // The largest uint64_t. Passed through a double it would come out as 18446744073709551616, so
    // integers need a path of their own.
    text.Sample("zel_x_total", {{"kind", "b\"c"}, {"side", "up"}}, uint64_t{18446744073709551615u});
    text.Family("zel_level", "gauge", "Level.");
    text.Sample("zel_level", {}, int64_t{-2});
    // The counts are already cumulative and number one more than the bounds: 1 up to 0.1, 3 up to
    // 1, and 4 in all. The last one supplies both the +Inf bucket and _count.
    text.HistogramFamily("zel_wait_seconds", "Waits.", {0.1, 1}, {1, 3, 4}, 2.75);
    EXPECT_EQ(text.Text(),
              "# HELP zel_x_total Things.\\nCounted \\\\ here.\n"
              "# TYPE zel_x_total counter\n"
              "zel_x_total{kind=\"a\"} 3\n"
              "zel_x_total{kind=\"b\\\"c\",side=\"up\"} 18446744073709551615\n"
              "# HELP zel_level Level.\n"
              "# TYPE zel_level gauge\n"
              "zel_level -2\n"
              "# HELP zel_wait_seconds Waits.\n"
              "# TYPE zel_wait_seconds histogram\n"
              "zel_wait_seconds_bucket{le=\"0.1\"} 1\n"
              "zel_wait_seconds_bucket{le=\"1\"} 3\n"
              "zel_wait_seconds_bucket{le=\"+Inf\"} 4\n"
              "zel_wait_seconds_sum 2.75\n"
              "zel_wait_seconds_count 4\n");
}

// What the writer escapes, the real parser reads back as it was.
TEST(MetricsTextTest, TheRealParserReadsEscapedTextBack) {
    MetricsText text;
    text.Family("zel_odd_total", "counter", "Help with \\ and\nsecond line \"quoted\".");
    text.Sample("zel_odd_total", {{"value", "a\\b\"c\nd"}}, uint64_t{7});
    text.HistogramFamily("zel_wait_seconds", "Waits.", {0.5}, {2, 5}, 1.25);
    const ParsedMetrics parsed = ParseWithParser(text.Text());
    // This has to come before the check for 0, or a machine without the parser would fail instead
    // of skip.
    if (parsed.exitCode == ParsedMetrics::kParserMissing) {
        ZEL_SKIP_FOR_MISSING_PEER("python3-prometheus-client is not installed (scripts/test installs it)");
    }
    ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
    // The parser names a counter's family without its _total and decodes
    // the escapes; its report writes them again as JSON.
    ASSERT_EQ(parsed.families.size(), 2u) << parsed.output;
    EXPECT_EQ(parsed.families[0], "zel_odd counter \"Help with \\\\ and\\nsecond line \\\"quoted\\\".\"");
    EXPECT_EQ(parsed.families[1], "zel_wait_seconds histogram \"Waits.\"");
    // The label value is a\b"c, a line feed and d. The report's JSON escapes it once and the C++
    // literal once more, hence the doubled backslashes.
    EXPECT_EQ(parsed.At("zel_odd_total{value=\"a\\\\b\\\"c\\nd\"}"), 7) << parsed.output;
    EXPECT_EQ(parsed.At("zel_wait_seconds_bucket{le=\"0.5\"}"), 2) << parsed.output;
    EXPECT_EQ(parsed.At("zel_wait_seconds_bucket{le=\"+Inf\"}"), 5) << parsed.output;
    // The report writes braces even for a sample without labels, unlike the writer's own text, so
    // the key needs the empty pair.
    EXPECT_EQ(parsed.At("zel_wait_seconds_count{}"), 5) << parsed.output;
    // 1.25 is exact in binary, so plain equality holds.
    EXPECT_EQ(parsed.At("zel_wait_seconds_sum{}"), 1.25) << parsed.output;
}

// A duration on a bound counts in that bound's bucket (le: less or equal).
TEST(MetricsTextTest, HistogramCountsEachDurationAtTheFirstBoundItFits) {
    using std::chrono::microseconds;
    Histogram histogram;
    // 500 and 501 us lie on and just past the first bound, 1 s lies exactly on a later one, and 60
    // s is beyond the last.
    const microseconds observed[] = {microseconds(0), microseconds(500), microseconds(501), microseconds(1000000),
                                     microseconds(60000000)};
    for (const auto duration : observed) histogram.Observe(duration);
    // Each entry includes all the smaller ones: the 501 us entry is the 2 below it plus 1. The
    // extra entry at the end is +Inf and so equals the number of observations.
    const std::vector<uint64_t> counts = histogram.Cumulative();
    ASSERT_EQ(counts.size(), Histogram::kBounds.size() + 1);
    EXPECT_EQ(counts[0], 2u);  // 0 and 500 us: le 0.0005
    EXPECT_EQ(counts[1], 3u);  // 501 us: le 0.001
    EXPECT_EQ(counts[9], 3u);  // le 0.5
    EXPECT_EQ(counts[10], 4u);  // 1 s: le 1
    EXPECT_EQ(counts[13], 4u);  // le 10
    EXPECT_EQ(counts[14], 5u);  // 60 s: +Inf only
    // 0 + 0.0005 + 0.000501 + 1 + 60 seconds. The comparison allows for rounding in the last
    // digits, as these fractions are not exact in binary.
    EXPECT_DOUBLE_EQ(histogram.SumSeconds(), 61.001001);
}

}  // namespace
}  // namespace zeltest
