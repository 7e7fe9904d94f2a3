// Establishing the server side: init-acks that TCP splits, cuts inside them,
// the one deadline on connect + proxy reply + init-ack, resumes that the
// server answers with a new session, and tunnel servers given by name.
#include "service/proxy/ZELProxySession.h"

#include <sys/socket.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "platform/TimeSeam.h"
#include "service/proxy/EstablishDeadline.h"
#include "support/FakeHttpProxy.h"
#include "support/FakeTunnelServer.h"
#include "support/LoopbackClient.h"
#include "support/SocketFd.h"
#include "support/TunnelWire.h"

namespace sessiontest {
namespace {

using zeltest::FakeHttpProxy;
using zeltest::FakeTunnelServer;

// Reconnect delays of 5 s take 100 ms; the deadline's 30 s take 600 ms.
constexpr uint32_t kSpeed = 50;
constexpr int kLongMs = 20000;
// Long enough for the loop to read what the server wrote just before.
constexpr int kSettleMs = 20;

std::string Ack(const std::string& sessionId, uint64_t byteReceived) {
    zeltest::InitAckMessage ack;
    ack.sessionId = sessionId;
    ack.byteReceived = byteReceived;
    ack.hasPublicAddr = true;
    ack.publicIp = "198.51.100.7";
    ack.publicPort = 4711;
    return zeltest::EncodeInitAck(ack);
}

class SessionEstablishTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        zel::TimeSeam::SetSpeed(kSpeed);
    }
    std::string Tag(const boost::shared_ptr<zel::ZELProxySession>& session) const {
        return "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    }
    bool Established(const boost::shared_ptr<zel::ZELProxySession>& session) {
        return RunUntil([&] { return session->RelayEnabled() || Removed(); }, kLongMs) && !Removed();
    }
    // A session towards a tunnel server given by host name, as the channel
    // makes it for a configured name.
    boost::shared_ptr<zel::ZELProxySession> StartNamed(const std::string& host, uint16_t port) {
        owner = boost::shared_ptr<FakeOwner>(new FakeOwner(ZELProxyChannelResumable, zel::MakeNetAddr(443, "10.0.0.5")));
        client = MakeClient();
        boost::shared_ptr<zel::ZELProxySession> session(
            new zel::ZELProxySession(io, owner, zel::MakeNetAddr(port, host), client.conn, host));
        owner->listed = session;
        EXPECT_TRUE(session->ConnectToServer());
        session->StartClient();
        return session;
    }
    // What the local client reads while the loop runs.
    std::string ClientReads(size_t count) {
        std::string got;
        RunUntil(
            [&] {
                got += client.host->ReadSome(1);
                return got.size() >= count;
            },
            kLongMs);
        return got;
    }
    // "hello" up and its echo down.
    void ExchangeHello(const boost::shared_ptr<zel::ZELProxySession>& session) {
        ASSERT_TRUE(Established(session)) << logger.Transcript();
        ASSERT_TRUE(client.host->WriteAll("hello"));
        ASSERT_EQ(ClientReads(5), "hello");
    }

    FakeTunnelServer server;
};

// --- init-acks split by TCP -------------------------------------------------

struct SplitCase {
    const char* name;
    std::vector<size_t> cuts;  // offsets into init-ack + "after" where a new write begins
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) { return out << c.name; }

class SessionSplitAckTest : public SessionEstablishTest, public ::testing::WithParamInterface<SplitCase> {};

// Each piece is read on its own; the ack is judged once whole, and the data
// behind it is relayed.
TEST_P(SessionSplitAckTest, InitAckIsJoinedWhereverTcpCutsIt) {
    zel::TimeSeam::SetSpeed(1);  // pieces are settled in real time, far inside the deadline
    server.SetInitReply(FakeTunnelServer::InitReply::Nothing());
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return server.Inits().size() == 1; }));
    const std::string stream = Ack("split-id", 0) + "after";
    size_t from = 0;
    for (size_t cut : GetParam().cuts) {
        server.SendRaw(0, stream.substr(from, cut - from));
        from = cut;
        RunFor(kSettleMs);
        EXPECT_FALSE(session->RelayEnabled()) << "relaying before the ack was whole, cut " << cut;
        EXPECT_FALSE(Removed()) << "cut " << cut << ": " << logger.Transcript();
    }
    server.SendRaw(0, stream.substr(from));
    ASSERT_TRUE(Established(session)) << logger.Transcript();
    EXPECT_EQ(session->SessionId(), "split-id");
    EXPECT_EQ(session->PublicIP(), "198.51.100.7");
    EXPECT_EQ(ClientReads(5), "after");
    EXPECT_EQ(session->RecvDataBytes(), 5u);
    EXPECT_FALSE(logger.Contains("recv msg partial!"));
    EXPECT_FALSE(logger.Contains("recv msg slice!"));
}

INSTANTIATE_TEST_SUITE_P(Cuts, SessionSplitAckTest,
                         ::testing::Values(SplitCase{"InsideTheMagic", {3}}, SplitCase{"BeforeTheLength", {10}},
                                           SplitCase{"RightAfterTheHeader", {12}},
                                           SplitCase{"InsideTheIdentity", {27}},
                                           SplitCase{"OneByteShort", {46}},
                                           SplitCase{"EveryFewBytes", {1, 5, 12, 13, 20, 30, 40}}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// A cut that falls inside the init-ack of a resume is a broken connection
// like any other: the session reconnects and resumes.
TEST_F(SessionEstablishTest, CutInsideTheInitAckOfAResumeReconnectsAndResumes) {
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ExchangeHello(session);
    FakeTunnelServer::InitReply cutShort;
    cutShort.rawReply = Ack(server.SessionId(0), 5).substr(0, 20);
    server.SetInitReplyFor(1, cutShort);
    server.DropConnection(0, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] { return server.BytesSent(1) >= 20 || Removed(); }, kLongMs)) << logger.Transcript();
    RunFor(kSettleMs);
    server.DropConnection(1, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] { return server.Inits().size() >= 3 || Removed(); }, kLongMs)) << logger.Transcript();
    ASSERT_TRUE(Established(session)) << logger.Transcript();
    EXPECT_EQ(session->ReconnectCount(), 2u);
    EXPECT_EQ(logger.Count(Tag(session) + " recv msg partial!"), 0u) << logger.Transcript();
    ASSERT_TRUE(client.host->WriteAll("world"));
    EXPECT_EQ(ClientReads(5), "world");
    EXPECT_EQ(server.Received(0), "helloworld");
}

// A control message that no single read could ever hold is still judged
// at once, as before: the session ends.
TEST_F(SessionEstablishTest, InitAckLongerThanABufferStillEndsAsPartial) {
    FakeTunnelServer::InitReply oversized = FakeTunnelServer::InitReply::Nothing();
    std::string header(zeltest::kWireMagic, 8);
    zeltest::PutU16(header, zeltest::kWireInitAck);
    zeltest::PutU16(header, static_cast<uint16_t>(zel::QMPacketBuffer::kPayloadRoom));  // + 12 > one buffer
    oversized.rawReply = header + std::string(100, 'x');
    server.SetInitReply(oversized);
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return Removed(); }, kLongMs)) << logger.Transcript();
    EXPECT_EQ(logger.Count(Tag(session) + " recv msg partial!"), 1u) << logger.Transcript();
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

// --- the establishment deadline --------------------------------------------

// A listener whose accept queue is full: connects to it stay pending.
class FullBacklog {
public:
    FullBacklog() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_storage address{};
        const socklen_t length = zeltest::MakeAddress("127.0.0.1", 0, address);
        ok_ = listener_.Valid() && ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              ::listen(listener_.Get(), 0) == 0 && filler_.Connect("127.0.0.1", Port());
    }
    bool Ok() const { return ok_; }
    uint16_t Port() const { return zeltest::LocalPort(listener_.Get()); }

private:
    zeltest::SocketFd listener_;
    zeltest::LoopbackClient filler_;
    bool ok_ = false;
};

TEST_F(SessionEstablishTest, ConnectThatNeverCompletesEndsAtTheDeadline) {
    const FullBacklog backlog;
    ASSERT_TRUE(backlog.Ok());
    const uint32_t started = zel::TimeSeam::TickCount();
    auto session = StartSession(ZELProxyChannelResumable, "127.0.0.1", backlog.Port());
    ASSERT_TRUE(RunUntil([&] { return Removed(); }, kLongMs)) << logger.Transcript();
    EXPECT_GE(zel::TimeSeam::TickCount() - started, zel::EstablishDeadline::kLimitMs);
    EXPECT_EQ(logger.Count(Tag(session) + " establish timeout: no connection within 30 seconds."), 1u)
        << logger.Transcript();
    EXPECT_TRUE(session->Finished());
    EXPECT_EQ(owner->removals, 1);
}

// On a reconnect a missed deadline counts as a failed connect: the session
// connects again by the reconnect rules and resumes.
TEST_F(SessionEstablishTest, SilentServerOnAReconnectIsLeftAndTheNextConnectResumes) {
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ExchangeHello(session);
    server.SetInitReplyFor(1, FakeTunnelServer::InitReply::Nothing());
    server.DropConnection(0, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] { return server.Inits().size() >= 3 || Removed(); }, kLongMs)) << logger.Transcript();
    ASSERT_TRUE(Established(session)) << logger.Transcript();
    EXPECT_EQ(logger.Count(Tag(session) + " establish timeout: no init ack within 30 seconds."), 1u)
        << logger.Transcript();
    EXPECT_EQ(session->ReconnectCount(), 2u);
    EXPECT_EQ(session->InitAckCount(), 2u);
    ASSERT_TRUE(client.host->WriteAll("world"));
    EXPECT_EQ(ClientReads(5), "world");
    EXPECT_EQ(server.Received(0), "helloworld");
}

// Once relaying, a quiet server is no establishment: the deadline is gone.
TEST_F(SessionEstablishTest, DeadlineEndsWithTheInitAck) {
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ExchangeHello(session);
    RunFor(static_cast<int>(2 * zel::EstablishDeadline::kLimitMs / kSpeed));
    EXPECT_FALSE(Removed()) << logger.Transcript();
    EXPECT_EQ(session->ReconnectCount(), 0u);
    EXPECT_FALSE(logger.Contains("establish timeout"));
}

// --- resumes answered by another session -----------------------------------

// The server forgot the session and started a new one: its upstream never
// saw the history, and the client already holds the old stream's answers.
TEST_F(SessionEstablishTest, ResumeAnsweredWithAnotherIdentityEndsAsDataLost) {
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ExchangeHello(session);
    FakeTunnelServer::InitReply fresh;
    fresh.rawReply = Ack("another-session", 0);
    server.SetInitReplyFor(1, fresh);
    server.DropConnection(0, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] { return Removed(); }, kLongMs)) << logger.Transcript();
    EXPECT_EQ(logger.Count(Tag(session) + " resume answered by another server session, nothing resent."), 1u)
        << logger.Transcript();
    EXPECT_EQ(logger.Count(Tag(session) + " data lost, initMsg.m_byteReceived:0 m_sentDataBytes:0"), 1u);
    EXPECT_FALSE(logger.Contains(Tag(session) + " resend "));
    EXPECT_FALSE(session->RelayEnabled());
    RunFor(kSettleMs);
    EXPECT_EQ(server.ConnectionBytes(1), "");
}

// --- the init message ---------------------------------------------------------

TEST_F(SessionEstablishTest, InitBodyBeyondItsSixteenBitLengthIsRefusedAndEnds) {
    TestCallback callback;
    callback.extra = std::string(zel::kMaxProxyBody + 1, 'x');
    InstallCallback(&callback);
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return Removed(); }, kLongMs)) << logger.Transcript();
    EXPECT_EQ(logger.Count(Tag(session) + " init msg does not fit its 16-bit length, not sent."), 1u)
        << logger.Transcript();
    EXPECT_FALSE(logger.Contains(Tag(session) + " send init msg."));
    EXPECT_TRUE(session->Finished());
    EXPECT_EQ(owner->removals, 1);
    RunFor(kSettleMs);
    EXPECT_TRUE(server.Inits().empty());
}

// A resume carries the host's extra data behind the identity, for a server
// that holds a session to its token; without extra data, or with extra data
// that fitted the first init but cannot fit behind the identity, the resume
// keeps its plain form (the fake server's identity is 14 bytes), and only
// the last says so in a warning.
struct ResumeExtraCase {
    const char* name;
    size_t size;
    bool carried;
    bool warned;
};

class SessionResumeExtraTest : public SessionEstablishTest, public ::testing::WithParamInterface<ResumeExtraCase> {};

TEST_P(SessionResumeExtraTest, ResumeCarriesTheExtraDataBehindTheIdentityWhenItFits) {
    TestCallback callback;
    callback.extra = std::string(GetParam().size, 't');
    InstallCallback(&callback);
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ExchangeHello(session);
    server.DropConnection(0, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] { return server.Inits().size() >= 2 || Removed(); }, kLongMs)) << logger.Transcript();
    const zeltest::InitMessage resume = server.Inits()[1].message;
    EXPECT_FALSE(resume.firstConnect);
    EXPECT_EQ(resume.tail, server.SessionId(0));
    EXPECT_EQ(resume.hasResumeExtra, GetParam().carried);
    EXPECT_TRUE(resume.resumeExtra == (GetParam().carried ? callback.extra : ""))
        << resume.resumeExtra.size() << " bytes behind the identity";
    const std::string warning = Tag(session) + " init extra data does not fit the resume msg, resume sent without it.";
    size_t warnings = 0;
    for (const auto& line : logger.Lines()) warnings += line.level == 2 && line.text == warning;
    EXPECT_EQ(warnings, GetParam().warned ? 1u : 0u) << logger.Transcript();
    ASSERT_TRUE(Established(session)) << logger.Transcript();
    ASSERT_TRUE(client.host->WriteAll("world"));
    EXPECT_EQ(ClientReads(5), "world");
    InstallCallback(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SessionResumeExtraTest,
                         ::testing::Values(ResumeExtraCase{"Token", 7, true, false}, ResumeExtraCase{"None", 0, false, false},
                                           ResumeExtraCase{"FitsOnlyTheFirstInit", zel::kMaxProxyBody - 30, false,
                                                           true}),
                         [](const ::testing::TestParamInfo<ResumeExtraCase>& info) { return info.param.name; });

// --- tunnel servers given by name ---------------------------------------------

// The name is resolved; nothing ever goes to 0.0.0.0, which is this host.
TEST_F(SessionEstablishTest, TunnelServerGivenByNameIsResolved) {
    auto session = StartNamed("localhost", server.Port());
    ExchangeHello(session);
    EXPECT_TRUE(logger.Contains("remoteAddr 127.0.0.1:" + std::to_string(server.Port()))) << logger.Transcript();
    EXPECT_FALSE(logger.Contains("0.0.0.0")) << logger.Transcript();
}

TEST_F(SessionEstablishTest, UnresolvableTunnelServerNameRetriesWithoutConnecting) {
    auto session = StartNamed("no-such-host.invalid", server.Port());
    ASSERT_TRUE(RunUntil([&] { return logger.Contains(" connect server error, retry 15 seconds later."); }, kLongMs))
        << logger.Transcript();
    EXPECT_EQ(logger.CountContaining(Tag(session) + " tunnel server host no-such-host.invalid not resolved: "), 1u)
        << logger.Transcript();
    EXPECT_FALSE(logger.Contains("open tcp")) << logger.Transcript();
    EXPECT_FALSE(Removed());
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

// Through an HTTP proxy the request names the tunnel server as given: a
// name for the proxy to resolve, an IPv6 address in brackets.
struct ConnectTargetCase {
    const char* name;
    std::string server;  // as the session is given it
    bool byName;
    std::string authority;  // expected, without the port
};

std::ostream& operator<<(std::ostream& out, const ConnectTargetCase& c) { return out << c.name; }

class SessionConnectTargetTest : public SessionEstablishTest,
                                 public ::testing::WithParamInterface<ConnectTargetCase> {};

TEST_P(SessionConnectTargetTest, RequestTargetAndHostLineNameTheTunnelServer) {
    const ConnectTargetCase& c = GetParam();
    FakeHttpProxy proxy;
    proxy.SetTarget(server.Ip(), server.Port());
    SetProxy(ZELNetworkProxyHttp, proxy.Ip(), proxy.Port());
    auto session = c.byName ? StartNamed(c.server, server.Port())
                            : StartSession(ZELProxyChannelResumable, c.server, server.Port());
    ExchangeHello(session);
    const std::string authority = c.authority + ":" + std::to_string(server.Port());
    ASSERT_EQ(proxy.Requests().size(), 1u);
    const std::string request = proxy.Requests()[0];
    const std::string requestLine = "CONNECT " + authority + " HTTP/1.1\r\n";
    EXPECT_EQ(request.compare(0, requestLine.size(), requestLine), 0) << request;
    EXPECT_NE(request.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << request;
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionConnectTargetTest,
                         ::testing::Values(ConnectTargetCase{"IPv6", "::1", false, "[::1]"},
                                           ConnectTargetCase{"HostName", "tunnel.invalid", true, "tunnel.invalid"},
                                           ConnectTargetCase{"IPv4", "127.0.0.1", false, "127.0.0.1"}),
                         [](const ::testing::TestParamInfo<ConnectTargetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sessiontest
