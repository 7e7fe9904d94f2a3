// Peers that misbehave on purpose: a tunnel server, an HTTP proxy and a local
// client. Each must meet its ending (or keep waiting) with bounded memory.
#include "service/proxy/ZELProxySession.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <ostream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "log/LogText.h"
#include "platform/TimeSeam.h"
#include "service/proxy/EstablishDeadline.h"
#include "service/proxy/RelayQueue.h"
#include "support/FakeHttpProxy.h"
#include "support/AllocatedBytes.h"
#include "support/FakeTunnelServer.h"
#include "support/TunnelWire.h"

namespace sessiontest {
namespace {

using zeltest::FakeHttpProxy;
using zeltest::FakeTunnelServer;

// 300 ms of real time are a minute of the library's time: a reconnect,
// were there one, would happen within it.
constexpr uint32_t kSpeed = 200;
constexpr int kQuietMs = 300;
constexpr int kLongMs = 20000;
// What an endless reply must have pushed through the session before the
// test looks at its queues.
constexpr uint64_t kEndlessBytes = 4u << 20;
// Directives that would read or write through missing arguments if the text
// ever reached a format string.
constexpr const char* kDirectives = "%s%n%x%p%s%s%n%d%%";
// A flood lasts this long; far more than kFloodBound would pass in that
// time if nothing held the client back.
constexpr int kFloodMs = 1000;
constexpr uint64_t kFloodBound = 64u << 20;

std::string Header(uint16_t type, uint16_t length) {
    std::string out(zeltest::kWireMagic, 8);
    zeltest::PutU16(out, type);
    zeltest::PutU16(out, length);
    return out;
}

// A close body that claims `claimed` reason bytes and holds `reason`.
std::string CloseClaiming(uint16_t claimed, const std::string& reason) {
    std::string body;
    zeltest::PutU16(body, claimed);
    body += reason;
    return Header(zeltest::kWireClose, static_cast<uint16_t>(body.size())) + body;
}

std::string InitAck(const std::string& sessionId, const std::string& publicIp = "") {
    zeltest::InitAckMessage ack;
    ack.sessionId = sessionId;
    ack.hasPublicAddr = !publicIp.empty();
    ack.publicIp = publicIp;
    ack.publicPort = 4711;
    return zeltest::EncodeInitAck(ack);
}

// An init-ack whose identity length says `length` and whose bytes are all there.
std::string InitAckWithIdentityLength(uint16_t length) {
    std::string body(10, '\0');
    zeltest::PutU16(body, length);
    body += std::string(length, 'i');
    return Header(zeltest::kWireInitAck, static_cast<uint16_t>(body.size())) + body;
}

class SessionHostileTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        zel::TimeSeam::SetSpeed(kSpeed);
    }
    std::string Tag(const boost::shared_ptr<zel::ZELProxySession>& session) const {
        return "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    }
    // Removed once, its queues let go, and no further connect for a minute.
    void ExpectEndedForGood(const boost::shared_ptr<zel::ZELProxySession>& session,
                            const std::function<size_t()>& connections) {
        ASSERT_TRUE(RunUntil([&] { return Removed(); })) << logger.Transcript();
        const size_t before = connections();
        RunFor(kQuietMs);
        EXPECT_EQ(connections(), before) << "the session connected again";
        EXPECT_EQ(owner->removals, 1);
        EXPECT_EQ(session->ToServerQueueSize(), 0u);
        EXPECT_EQ(session->ToClientQueueSize(), 0u);
    }
    // Waited for an answer until the establishment deadline (virtual time
    // since startedMs), never relayed, then ended for good with the
    // deadline's line naming the stage, as a failed first connect ends.
    void ExpectEndsAtTheDeadline(const boost::shared_ptr<zel::ZELProxySession>& session, uint32_t startedMs,
                                 const std::function<size_t()>& connections, const std::string& stage) {
        ASSERT_TRUE(RunUntil([&] { return Removed(); }, kLongMs)) << logger.Transcript();
        EXPECT_GE(zel::TimeSeam::TickCount() - startedMs, zel::EstablishDeadline::kLimitMs);
        ExpectEndedForGood(session, connections);
        EXPECT_FALSE(session->RelayEnabled());
        EXPECT_TRUE(session->Finished());
        EXPECT_EQ(session->InitAckCount(), 0u);
        EXPECT_EQ(logger.Count(Tag(session) + " establish timeout: no " + stage + " within 30 seconds."), 1u)
            << logger.Transcript();
        EXPECT_EQ(client.host->ReadSome(20), "");
    }
};

// --- a tunnel server that answers the init with something else ------------

// kWaits: no answer ever completes, so the establishment deadline ends it.
enum class Ending { kWaits, kRelays, kEnds };

struct TunnelCase {
    const char* name;
    std::string reply;          // instead of the init-ack
    std::string repeatForever;  // then endlessly
    Ending ending;
    std::string line;      // logged once after the session tag; empty: none expected
    std::string toClient;  // relayed to the client (kRelays)
};

std::ostream& operator<<(std::ostream& out, const TunnelCase& c) { return out << c.name; }

std::vector<TunnelCase> TunnelCases() {
    const std::string unknown = Header(7, 4) + "abcd";
    return {
        {"Garbage", "this is no tunnel message at all", "", Ending::kWaits, "", ""},
        // Before the init-ack a piece of a header is held as the start of a message.
        {"PieceOfMagic", "KX_PRO", "", Ending::kWaits, "", ""},
        {"LengthPastTheChunk", Header(zeltest::kWireInitAck, 60000) + std::string(20, 'x'), "", Ending::kEnds,
         " recv msg partial!", ""},
        {"UnknownTypeLengthPastTheChunk", Header(7, 65535) + "abc", "", Ending::kEnds, " recv msg partial!", ""},
        {"IdentityLength1024", InitAckWithIdentityLength(1024), "", Ending::kWaits, "", ""},
        {"IdentityLength1023", InitAckWithIdentityLength(1023), "", Ending::kRelays,
         " recv init ack msg, sessionId:iiiiiiii…", ""},
        {"CloseReasonLongerThanBody", CloseClaiming(200, "short"), "", Ending::kEnds, " recv close msg, reason:short",
         ""},
        {"CloseReasonLengthOver255", CloseClaiming(300, std::string(300, 'r')), "", Ending::kEnds,
         " recv close msg, reason:", ""},
        {"CloseBodyOfOneByte", Header(zeltest::kWireClose, 1) + "x", "", Ending::kWaits, "", ""},
        {"CloseReasonWithDirectives", CloseClaiming(static_cast<uint16_t>(std::strlen(kDirectives)), kDirectives), "",
         Ending::kEnds, std::string(" recv close msg, reason:") + kDirectives, ""},
        // Peer text cannot end the line and forge another, nor reach a terminal raw.
        {"CloseReasonWithLineBreakAndEscape", CloseClaiming(17, "early\r\nINJECT\x1b[2J"), "", Ending::kEnds,
         " recv close msg, reason:early\\r\\nINJECT\\x1b[2J", ""},
        {"UnknownTypesAroundTheAck", unknown + InitAck("id-1") + unknown + "after", "", Ending::kRelays,
         " recv init ack msg, sessionId:id-1…", "after"},
        {"EndlessGarbage", "", "endless garbage without any magic ", Ending::kWaits, "", ""},
        {"EndlessBodyOfOneMessage", Header(zeltest::kWireInitAck, 65535), std::string(1000, 'b'), Ending::kEnds,
         " recv msg partial!", ""},
    };
}

class SessionHostileServerTest : public SessionHostileTest, public ::testing::WithParamInterface<TunnelCase> {
protected:
    FakeTunnelServer server;
};

TEST_P(SessionHostileServerTest, InitAnsweredWithSomethingElse) {
    const TunnelCase& c = GetParam();
    FakeTunnelServer::InitReply reply = FakeTunnelServer::InitReply::Nothing();
    reply.rawReply = c.reply;
    reply.repeatForever = c.repeatForever;
    server.SetInitReply(reply);
    const uint32_t started = zel::TimeSeam::TickCount();
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return server.Inits().size() == 1; }));
    if (!c.repeatForever.empty()) {
        // The session takes the endless bytes and drops them, or ends.
        ASSERT_TRUE(RunUntil([&] { return Removed() || server.BytesSent(0) >= kEndlessBytes; }, kLongMs));
    }

    switch (c.ending) {
        case Ending::kWaits:
            ExpectEndsAtTheDeadline(session, started, [&] { return server.ConnectionCount(); }, "init ack");
            EXPECT_FALSE(logger.Contains("recv init ack msg"));
            EXPECT_FALSE(logger.Contains("recv msg slice!"));
            break;
        case Ending::kRelays:
            ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); })) << logger.Transcript();
            if (!c.toClient.empty()) {
                EXPECT_EQ(client.host->ReadExactly(c.toClient.size()), c.toClient);
            }
            break;
        case Ending::kEnds:
            ExpectEndedForGood(session, [&] { return server.ConnectionCount(); });
            // A close message ends the session for good; a broken message only removes it.
            EXPECT_EQ(session->Finished(), c.line.find("recv close msg") != std::string::npos);
            break;
    }
    if (!c.line.empty()) {
        EXPECT_EQ(logger.Count(Tag(session) + c.line), 1u) << logger.Transcript();
    }
    EXPECT_EQ(logger.CountContaining("sendToClientBuffer size:"), 0u);
    for (const std::string& text : logger.Texts()) {
        EXPECT_EQ(text.find_first_of("\r\n\x1b"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, SessionHostileServerTest, ::testing::ValuesIn(TunnelCases()),
                         [](const ::testing::TestParamInfo<TunnelCase>& info) { return info.param.name; });

// Texts of the init-ack reach the log and the host as they came.
TEST_F(SessionHostileTest, InitAckTextsWithDirectivesStayLiteral) {
    FakeTunnelServer server;
    FakeTunnelServer::InitReply reply;
    reply.sessionId = kDirectives;
    reply.withPublicAddr = true;
    reply.publicIp = std::string(kDirectives) + "%n";
    server.SetInitReply(reply);
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }));
    // Only a prefix of the identity, a bearer credential, is shown.
    EXPECT_EQ(logger.Count(Tag(session) + " recv init ack msg, sessionId:%s%n%x%p…"), 1u) << logger.Transcript();
    EXPECT_EQ(logger.CountContaining(kDirectives), 0u) << logger.Transcript();
    EXPECT_EQ(session->SessionId(), kDirectives);
    EXPECT_EQ(session->PublicIP(), std::string(kDirectives) + "%n");
}

// A destination that sends what looks like an init-ack, in the read of the
// real one and later on its own: after the connection's init-ack it is the
// destination's data, relayed unchanged, and the session keeps its identity
// and public address.
TEST_F(SessionHostileTest, ForgedInitAckFromTheDestinationIsRelayedAsData) {
    FakeTunnelServer server;
    FakeTunnelServer::InitReply reply;
    reply.sessionId = "real-session-id";
    reply.withPublicAddr = true;
    reply.publicIp = "203.0.113.7";
    reply.publicPort = 4711;
    const std::string forgedInRead = InitAck("forged-in-read", "198.51.100.1") + "tail";
    reply.rawAfter = forgedInRead;
    server.SetInitReply(reply);
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }));
    std::string got;
    ASSERT_TRUE(RunUntil([&] {
        got += client.host->ReadSome(1);
        return got.size() >= forgedInRead.size();
    })) << got.size();
    EXPECT_EQ(got, forgedInRead);

    const std::string forgedLater = InitAck("forged-later", "198.51.100.2");
    server.PushToClient(0, forgedLater);
    got.clear();
    ASSERT_TRUE(RunUntil([&] {
        got += client.host->ReadSome(1);
        return got.size() >= forgedLater.size();
    })) << got.size();
    EXPECT_EQ(got, forgedLater);
    EXPECT_EQ(session->SessionId(), "real-session-id");
    EXPECT_EQ(session->PublicIP(), "203.0.113.7");
    EXPECT_EQ(session->PublicPort(), 4711);
    EXPECT_EQ(session->RecvDataBytes(), forgedInRead.size() + forgedLater.size());
    EXPECT_EQ(logger.CountContaining("recv init ack msg"), 1u) << logger.Transcript();
    EXPECT_FALSE(Removed());
}

// --- an HTTP proxy that misbehaves during CONNECT ----------------------------

class SessionHostileProxyTest : public SessionHostileTest {
protected:
    void UseProxy() {
        proxy.SetTarget(server.Ip(), server.Port());
        SetProxy(ZELNetworkProxyHttp, proxy.Ip(), proxy.Port());
    }
    boost::shared_ptr<zel::ZELProxySession> Start(ZELProxyChannelType type = ZELProxyChannelResumable) {
        UseProxy();
        return StartSession(type, server.Ip(), server.Port());
    }
    std::string ServerText() const { return server.Ip() + ":" + std::to_string(server.Port()); }

    FakeTunnelServer server;
    FakeHttpProxy proxy;
};

TEST_F(SessionHostileProxyTest, ResetDuringConnectEndsANonResumableSession) {
    proxy.SetDefaultReply(FakeHttpProxy::Reply::ResetAtOnce());
    auto session = Start(ZELProxyChannelDirect);
    ExpectEndedForGood(session, [&] { return proxy.ConnectionCount(); });
    EXPECT_EQ(logger.CountContaining(Tag(session) + " closed by server, "), 1u) << logger.Transcript();
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST_F(SessionHostileProxyTest, ResetDuringConnectReconnectsAResumableSessionAfterItsDelay) {
    proxy.SetDefaultReply(FakeHttpProxy::Reply::ResetAtOnce());
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(RunUntil([&] { return proxy.ConnectionCount() >= 2; })) << logger.Transcript();
    EXPECT_GE(logger.CountContaining(Tag(session) + " closed by server, "), 1u);
    EXPECT_GE(logger.CountContaining(Tag(session) + " will reconnect server " + ServerText() + " 5 seconds later"),
              1u)
        << logger.Transcript();
    EXPECT_FALSE(Removed());
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST_F(SessionHostileProxyTest, TrailingBytesAfterTheTwoHundredAreDropped) {
    proxy.SetDefaultReply(
        FakeHttpProxy::Reply::Raw("HTTP/1.1 200 Connection established\r\n\r\nbytes the proxy should not send", true,
                                  false));
    server.SetRelay(FakeTunnelServer::Relay::Sink);
    auto session = Start();
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); })) << logger.Transcript();
    ASSERT_TRUE(client.host->WriteAll("up"));
    ASSERT_TRUE(RunUntil([&] { return server.ReceivedCount(0) == 2; }));
    server.PushToClient(0, "down");
    std::string got;
    ASSERT_TRUE(RunUntil([&] {
        got += client.host->ReadSome(1);
        return got.size() >= 4;
    }));
    EXPECT_EQ(got, "down");
    EXPECT_EQ(server.Inits().size(), 1u);
}

struct ReplyCase {
    const char* name;
    FakeHttpProxy::Reply reply;
    bool ends;
    std::string line;  // logged once; empty: the ending is silent
    bool tagged;       // the line follows the session tag
};

std::ostream& operator<<(std::ostream& out, const ReplyCase& c) { return out << c.name; }

class SessionHostileReplyTest : public SessionHostileProxyTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SessionHostileReplyTest, UnfinishedRepliesEndAtTheirLimit) {
    const ReplyCase& c = GetParam();
    proxy.SetDefaultReply(c.reply);
    const uint32_t started = zel::TimeSeam::TickCount();
    auto session = Start();
    if (c.ends) {
        ExpectEndedForGood(session, [&] { return proxy.ConnectionCount(); });
    } else {
        ExpectEndsAtTheDeadline(session, started, [&] { return proxy.ConnectionCount(); }, "http proxy reply");
    }
    if (c.line.empty()) {
        for (const char* word : {"refused", "too long", "authenticate"}) EXPECT_FALSE(logger.Contains(word)) << word;
    } else {
        EXPECT_EQ(logger.Count((c.tagged ? Tag(session) : "") + c.line), 1u) << logger.Transcript();
    }
    // Every reply looked at is logged as it came (control bytes escaped), up to its first zero byte.
    if (!c.reply.text.empty() && c.reply.text[0] != '\0') {
        EXPECT_TRUE(logger.Contains("HttpProxyResponse: " + zel::LogText(c.reply.text.substr(0, 40))))
            << logger.Transcript();
    }
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

std::vector<ReplyCase> ReplyCases() {
    using Reply = FakeHttpProxy::Reply;
    const std::string directives = kDirectives;
    std::string pattern;
    while (pattern.size() < 1000) pattern += directives;
    pattern.resize(1000);
    return {
        {"NothingFor1024Bytes", Reply::Raw(std::string(1024, '\0'), false, false), false, "", false},
        {"NothingFor1025Bytes", Reply::Raw(std::string(1025, '\0'), false, false), true, "", false},
        {"NothingFor1025BytesInTwoPieces", Reply::Raw(std::string(1025, '\0'), false, false).SplitAt(600, 100), true,
         "", false},
        {"PieceThatNoLongerFits", Reply::Raw(pattern + pattern, false, false).SplitAt(1000, 100), true,
         "http proxy response size too long! recvMsg:" + pattern + ", pktLen:1000", false},
        {"StatusLineWithDirectives", Reply::Raw("HTTP/1.1 500 " + directives + "\r\n\r\n", false, false), true,
         " http proxy refused CONNECT: HTTP/1.1 500 " + directives, true},
    };
}

INSTANTIATE_TEST_SUITE_P(Replies, SessionHostileReplyTest, ::testing::ValuesIn(ReplyCases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// --- a local client that floods --------------------------------------------

struct FloodCase {
    const char* name;
    bool serverAcks;  // else the server never answers the init
    ZELProxyChannelType type;
    // After the session tag; empty: the client is held back and the session goes on.
    const char* ending;
};

std::ostream& operator<<(std::ostream& out, const FloodCase& c) { return out << c.name; }

class SessionFloodTest : public SessionHostileTest, public ::testing::WithParamInterface<FloodCase> {
protected:
    FakeTunnelServer server;
};

TEST_P(SessionFloodTest, QueueNeverPassesItsLimit) {
    // The whole flood stays well inside the establishment deadline.
    zel::TimeSeam::SetSpeed(zel::EstablishDeadline::kLimitMs / (2 * kFloodMs));
    if (GetParam().serverAcks) {
        server.SetRelay(FakeTunnelServer::Relay::Sink);
    } else {
        server.SetInitReply(FakeTunnelServer::InitReply::Nothing());
    }
    auto session = StartSession(GetParam().type, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return server.Inits().size() == 1; }));
    if (GetParam().serverAcks) {
        ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }));
        server.SetReadingPaused(true);
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
    std::thread flood([&] {
        const std::string block(65536, 'f');
        while (!stop && client.host->WriteAll(block, 200)) written += block.size();
    });
    size_t longest = 0;
    RunUntil(
        [&] {
            longest = std::max(longest, session->ToServerQueueSize());
            return Removed();
        },
        kFloodMs);
    stop = true;
    flood.join();
    EXPECT_LE(longest, zel::RelayQueue::kQueueLimit);
    EXPECT_LE(session->ToServerQueueSize(), zel::RelayQueue::kQueueLimit);
    // Held by flow control: what the client got rid of fits the queue and the socket buffers.
    EXPECT_LT(written, kFloodBound);
    if (*GetParam().ending == '\0') {
        EXPECT_FALSE(Removed()) << logger.Transcript();
        // Held at the source: not even the queue's warning length is reached.
        EXPECT_LT(longest, zel::RelayQueue::kQueueWarn);
    } else {
        EXPECT_TRUE(Removed());
        EXPECT_EQ(logger.CountContaining(Tag(session) + GetParam().ending), 1u) << logger.Transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionFloodTest,
                         ::testing::Values(FloodCase{"NeverAcks", false, ZELProxyChannelResumable, ""},
                                           FloodCase{"AcksButNeverReads", true, ZELProxyChannelResumable,
                                                     " send to server buffer full error."},
                                           FloodCase{"DirectNeverAcks", false, ZELProxyChannelDirect,
                                                     " send to server buffer full error."},
                                           FloodCase{"DirectAcksButNeverReads", true, ZELProxyChannelDirect,
                                                     " connection to server broken, tcp ipv4 socket send incompleted!"}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

// A client that sends one byte per segment (TCP_NODELAY), each read by the
// session on its own: the history holds one entry per byte, and must cost
// about what its bytes do, not a block each.
TEST_F(SessionHostileTest, OneByteWritesCostTheHistoryAboutTheirBytes) {
    constexpr uint32_t kBytes = 40000;
    FakeTunnelServer server;
    server.SetRelay(FakeTunnelServer::Relay::Sink);
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }));
    const int one = 1;
    ASSERT_EQ(::setsockopt(client.host->Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    const uint64_t blocksBefore = owner->sendBlocks;
    const size_t before = zeltest::AllocatedBytes();
    for (uint32_t i = 0; i < kBytes; ++i) {
        ASSERT_TRUE(client.host->WriteAll(std::string(1, static_cast<char>('a' + i % 26))));
        // One read per byte: the loop runs until the session has taken it.
        ASSERT_TRUE(PollUntil([&] { return session->HistoryBytes() == i + 1; })) << "byte " << i;
    }
    const size_t grown = zeltest::AllocatedBytes() - before;
    std::cout << kBytes << " one-byte writes: " << grown << " bytes allocated\n";
    EXPECT_EQ(owner->sendBlocks - blocksBefore, kBytes);
    ASSERT_TRUE(server.WaitForReceived(0, kBytes));
    // The server's own copy of the stream grows in this process too.
    EXPECT_LE(grown, 4 * kBytes + (256u << 10));
    EXPECT_FALSE(Removed());
}

// --- a tunnel server that never stops sending, to a client that never reads

struct EndlessCase {
    ZELProxyChannelType type;
    const char* ending;  // after the session tag
};

std::ostream& operator<<(std::ostream& out, const EndlessCase& c) { return out << "type " << c.type; }

class SessionEndlessTest : public SessionHostileTest, public ::testing::WithParamInterface<EndlessCase> {
protected:
    FakeTunnelServer server;
};

TEST_P(SessionEndlessTest, EndlessRelayToAStalledClientStaysBounded) {
    FakeTunnelServer::InitReply reply;
    reply.repeatForever = std::string(4096, 'e');
    server.SetInitReply(reply);
    auto session = StartSession(GetParam().type, server.Ip(), server.Port());
    int small = 4096;
    ASSERT_EQ(::setsockopt(client.host->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    size_t longest = 0;
    RunUntil(
        [&] {
            longest = std::max(longest, session->ToClientQueueSize());
            return Removed();
        },
        kFloodMs);
    // A client that takes nothing for a while counts as gone: the session ends at a queue's limit.
    ASSERT_TRUE(Removed());
    EXPECT_EQ(logger.CountContaining(Tag(session) + GetParam().ending), 1u) << logger.Transcript();
    EXPECT_LE(longest, zel::RelayQueue::kQueueLimit);
    EXPECT_LT(server.BytesSent(0), kFloodBound);
}

INSTANTIATE_TEST_SUITE_P(Types, SessionEndlessTest,
                         ::testing::Values(
                             EndlessCase{ZELProxyChannelDirect,
                                         " connection to client broken, tcp ipv4 socket send incompleted!"},
                             EndlessCase{ZELProxyChannelResumable, " send to client buffer full error."},
                             EndlessCase{ZELProxyChannelDetect,
                                         " connection to client broken, tcp ipv4 socket send incompleted!"}),
                         [](const ::testing::TestParamInfo<EndlessCase>& info) {
                             return "Type" + std::to_string(info.param.type);
                         });

}  // namespace
}  // namespace sessiontest
