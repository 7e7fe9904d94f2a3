#include "log/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogTextTest, ControlBytesAreEscapedSoTheTextStaysOnItsLine) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"", ""},
        {"early\r\nINJECT", "early\\r\\nINJECT"},
        {"a\tb", "a\\tb"},
        {std::string("127.0.0.2\0x", 11), "127.0.0.2\\x00x"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"\x7f\x9b\xff", "\\x7f\\x9b\\xff"},
        // A literal backslash is escaped too, so "\\n" in the log can only come from a real line feed.
        {"C:\\n", "C:\\\\n"},
        {"%s%n", "%s%n"},
    };
    for (const Case& c : cases) EXPECT_EQ(zel::LogText(c.text), c.shown) << c.shown;
}

TEST(LogTextTest, LongTextIsCutAndSaysItsLength) {
    const std::string shown = zel::LogText(std::string(1600, 'A'));
    EXPECT_EQ(shown, std::string(zel::kLogTextLimit, 'A') + "...(1600 bytes)");
    EXPECT_EQ(zel::LogText(std::string(zel::kLogTextLimit, 'B')), std::string(zel::kLogTextLimit, 'B'));
    EXPECT_EQ(zel::LogText("abcdef", 3), "abc...(6 bytes)");
    // Escapes never push the cut past the limit in input bytes.
    EXPECT_EQ(zel::LogText(std::string(10, '\n'), 2), "\\n\\n...(10 bytes)");
}

// The identity is a bearer credential: a prefix only, made safe like any peer text.
TEST(LogTextTest, SessionIdShowsOnlyAPrefix) {
    EXPECT_EQ(zel::ShortSessionId("0123456789abcdef0123456789abcdef"), "01234567…");
    EXPECT_EQ(zel::ShortSessionId("id-1"), "id-1…");
    EXPECT_EQ(zel::ShortSessionId(""), "…");
    EXPECT_EQ(zel::ShortSessionId("a\r\nINJECTED"), "a\\r\\nINJEC…");
}

}  // namespace
