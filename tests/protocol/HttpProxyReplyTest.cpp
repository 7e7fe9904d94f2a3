/*
 * Checks how a proxy's reply to CONNECT is classified: connected (200), authentication required
 * (407), or some other complete status whose first line is handed back. The cases sit on both
 * sides of each search limit, since the checks look for the status near the start and for the
 * empty line within a bounded stretch after it. A fixture records the host log, because the two
 * yes/no checks log the reply they examine while the other-status query stays silent.
 */
#include "service/proxy/HttpProxyReply.h"

#include <gtest/gtest.h>

#include <string>

#include "log/HostLog.h"
#include "log/LogText.h"
#include "support/RecordingLogger.h"

namespace {

using zel::IsProxyAuthRequired;
using zel::IsProxyConnected;
using zel::PacketPtr;

// The length is passed along with the pointer, so a zero byte inside the text becomes part of the
// packet instead of ending it.
PacketPtr Reply(const std::string& text) { return zel::MakePacket(text.data(), text.size()); }

// The host logger is set globally and points at a member of the fixture. TearDown has to clear it
// before the fixture is destroyed, or later log calls would use a dead object.
class HttpProxyReplyTest : public ::testing::Test {
protected:
    void SetUp() override { zel::SetHostLogger(&logger); }
    void TearDown() override { zel::SetHostLogger(nullptr); }
    zeltest::RecordingLogger logger;
};

TEST_F(HttpProxyReplyTest, RecognisesCompleteRepliesAndLogsEachCheck) {
    const std::string auth = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n";
    PacketPtr reply = Reply(auth);
    EXPECT_TRUE(IsProxyAuthRequired(*reply));
    // Asking the second question about the same reply logs it again, which is why the count below
    // is 2. It also shows that the first check left the packet readable.
    EXPECT_FALSE(IsProxyConnected(*reply));
    // Peer text: logged with its control bytes escaped.
    EXPECT_EQ(logger.Count("HttpProxyResponse: " + zel::LogText(auth)), 2u);
    EXPECT_EQ(logger.Lines().at(0).level, 1);

    EXPECT_TRUE(IsProxyConnected(*Reply("HTTP/1.0 200 Connection established\r\n\r\n")));
    EXPECT_TRUE(IsProxyAuthRequired(*Reply("HTTP/1.0 407 x\r\n\r\n")));
    // Only the status line has ended here; without the empty line the reply is incomplete and must
    // not count as connected.
    EXPECT_FALSE(IsProxyConnected(*Reply("HTTP/1.1 200 Connection established\r\n")));
    EXPECT_FALSE(IsProxyConnected(*Reply("HTTP/1.1 201 Created\r\n\r\n")));
}

TEST_F(HttpProxyReplyTest, EmptyReplyIsFalseWithoutLog) {
    PacketPtr reply(new zel::QMPacketBuffer);
    EXPECT_FALSE(IsProxyAuthRequired(*reply));
    EXPECT_FALSE(IsProxyConnected(*reply));
    EXPECT_FALSE(zel::ProxyReplyOtherStatus(*reply));
    EXPECT_TRUE(logger.Lines().empty());
}

// The status text has to lie wholly within the first 32 characters.
TEST_F(HttpProxyReplyTest, StatusWindowEdges) {
    // The status text has 12 characters: after 20 others it ends at exactly 32, after 21 it ends
    // at 33 and is no longer found.
    for (const char* status : {"HTTP/1.1 407", "HTTP/1.0 407"}) {
        EXPECT_TRUE(IsProxyAuthRequired(*Reply(std::string(20, ' ') + status + "\r\n\r\n"))) << status;
        EXPECT_FALSE(IsProxyAuthRequired(*Reply(std::string(21, ' ') + status + "\r\n\r\n"))) << status;
    }
    // Dashes in place of spaces show that the status is searched for within the window, whatever
    // precedes it.
    EXPECT_TRUE(IsProxyConnected(*Reply(std::string(20, '-') + "HTTP/1.1 200\r\n\r\n")));
    EXPECT_FALSE(IsProxyConnected(*Reply(std::string(21, '-') + "HTTP/1.1 200\r\n\r\n")));
}

// The empty line must end within 512 (200) or 1024 (407) characters after
// the 12 characters of the status.
TEST_F(HttpProxyReplyTest, HeaderEndWindowEdges) {
    // The four characters in front show that the limit is counted from the status, not from the
    // start of the reply. For 200, 508 filler characters plus the 4 of the empty line make 512;
    // for 407, 1020 plus 4 make 1024. One more filler character fails in both cases.
    const std::string lead = "xxxx";
    EXPECT_TRUE(IsProxyConnected(*Reply(lead + "HTTP/1.1 200" + std::string(508, 'h') + "\r\n\r\n")));
    EXPECT_FALSE(IsProxyConnected(*Reply(lead + "HTTP/1.1 200" + std::string(509, 'h') + "\r\n\r\n")));
    EXPECT_TRUE(IsProxyAuthRequired(*Reply(lead + "HTTP/1.1 407" + std::string(1020, 'h') + "\r\n\r\n")));
    EXPECT_FALSE(IsProxyAuthRequired(*Reply(lead + "HTTP/1.1 407" + std::string(1021, 'h') + "\r\n\r\n")));
    // The explicit length of 22 keeps the zero byte and the empty line behind it in the string.
    // The check stops at the zero, so it sees just one line break.
    EXPECT_FALSE(IsProxyConnected(*Reply(std::string("HTTP/1.1 200 OK\r\n\0\r\n\r\n", 22))))
        << "the text ends at a zero byte";
}

// With no tail room the terminator replaces the last data byte.
TEST_F(HttpProxyReplyTest, FullBufferLosesItsLastByteToTheTerminator) {
    for (const std::string& text : {std::string("HTTP/1.1 200 OK\r\n\r\n"), std::string("HTTP/1.1 200 OK\r\n\r\nZ")}) {
        PacketPtr reply(new zel::QMPacketBuffer);
        // The filler pushes the text against the end of the buffer and is then consumed from the
        // front, leaving the text alone with no room behind it.
        const std::string filler(zel::QMPacketBuffer::kPayloadRoom - text.size(), 'f');
        ASSERT_TRUE(reply->Append(filler.data(), filler.size()));
        ASSERT_TRUE(reply->Append(text.data(), text.size()));
        ASSERT_TRUE(reply->Consume(filler.size()));
        ASSERT_EQ(reply->TailRoom(), 0u);
        // The first text loses its final line feed and with it the empty line; the second loses
        // only the extra Z and is still recognised.
        EXPECT_EQ(IsProxyConnected(*reply), text.back() == 'Z') << text;
    }
}

TEST_F(HttpProxyReplyTest, OtherStatusYieldsItsStatusLine) {
    struct Case {
        std::string reply;
        std::optional<std::string> status;
    };
    // A status line comes back only for a complete reply that is neither 200 nor 407. The same
    // limits apply as above: 20 leading spaces pass and are left out of the result, 21 do not, and
    // the empty line may end 1024 characters after the status.
    const Case cases[] = {
        {"HTTP/1.0 401 Unauthorized\r\nServer: tinyproxy/1.11.1\r\n\r\n<html>", "HTTP/1.0 401 Unauthorized"},
        {"HTTP/1.1 500 Unable to connect\r\n\r\n", "HTTP/1.1 500 Unable to connect"},
        {"HTTP/1.1 403\r\n\r\n", "HTTP/1.1 403"},
        {"HTTP/1.1 200 OK\r\n\r\n", std::nullopt},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", std::nullopt},
        {"HTTP/1.1 500 Unable to connect\r\n", std::nullopt},
        {"HTTP/1.1 50", std::nullopt},
        {std::string(21, ' ') + "HTTP/1.1 500\r\n\r\n", std::nullopt},
        {std::string(20, ' ') + "HTTP/1.1 500\r\n\r\n", "HTTP/1.1 500"},
        {"HTTP/1.1 500" + std::string(1021, 'h') + "\r\n\r\n", std::nullopt},
        {"HTTP/1.1 500" + std::string(1020, 'h') + "\r\n\r\n", "HTTP/1.1 500" + std::string(1020, 'h')},
        {"garbage\r\n\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        PacketPtr reply = Reply(c.reply);
        EXPECT_EQ(zel::ProxyReplyOtherStatus(*reply), c.status) << c.reply;
    }
    EXPECT_TRUE(logger.Lines().empty());
}

}  // namespace
