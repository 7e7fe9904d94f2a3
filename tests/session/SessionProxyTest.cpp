/*
 * Runs a session through an HTTP proxy to a tunnel server and checks what the proxy is asked, what
 * the session logs and how often it connects. A test scripts the proxy's replies first, names the
 * proxy with UseProxy and only then starts the session. From there the event loop runs until
 * relaying is enabled or the session has been removed from its owner. Endings are judged by one
 * log line carrying the session's tag and by the number of connections, after a wait in which a
 * further attempt would show. The later tests put a real tinyproxy in the scripted proxy's place
 * and keep the same helpers.
 */
#include "service/proxy/ZELProxySession.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "platform/TimeSeam.h"
#include "service/proxy/Base64.h"
#include "service/proxy/CredentialScrub.h"
#include "support/ClosedPort.h"
#include "support/FakeHttpProxy.h"
#include "support/FakeTunnelServer.h"
#include "support/Payload.h"
#include "support/SecretRegistry.h"
#include "support/Sha256.h"
#include "support/SocketFd.h"
#include "support/Tinyproxy.h"

namespace sessiontest {
namespace {

using zeltest::FakeHttpProxy;
using zeltest::FakeTunnelServer;
using zeltest::kTestProxyPassword;
using zeltest::Sha256;

// Virtual milliseconds per real one: the 300 ms waits in these tests stand for 300 * 200 = 60000
// ms of the session's time.
constexpr uint32_t kSpeed = 200;
// Matters only to tinyproxy, which is configured with kTestProxyPassword; the scripted proxy that
// meets it answers 407 to whatever it is sent.
constexpr const char* kWrongPassword = "Wrong-Passw0rd-4410";

class SessionProxyTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Reconnect loops, were there any, would show within the test's run.
        zel::TimeSeam::SetSpeed(kSpeed);
    }
    // The defaults leave user and password empty, which is the case where the session has nothing
    // to answer a 407 with.
    void UseProxy(const std::string& ip, uint16_t port, const std::string& user = "",
                  const std::string& password = "") {
        SetProxy(ZELNetworkProxyHttp, ip, port, user, password);
    }
    // The destination is the tunnel server, not the proxy; the way through the proxy comes only
    // from an earlier UseProxy.
    boost::shared_ptr<zel::ZELProxySession> Start() {
        return StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    }
    // Waits with RunUntil's default limit. The tinyproxy tests call RunUntil themselves to give it
    // 10000 ms.
    bool Established(const boost::shared_ptr<zel::ZELProxySession>& session) {
        return RunUntil([&] { return session->RelayEnabled(); });
    }
    // The client's port ties a log line to this one session. The tests also call this after the
    // session was removed, which works because they still hold a shared pointer to it.
    std::string Tag(const boost::shared_ptr<zel::ZELProxySession>& session) const {
        return "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    }
    // The host:port form that has to appear alike in the CONNECT line, the Host header and the log
    // lines.
    std::string ServerText() const { return server.Ip() + ":" + std::to_string(server.Port()); }
    // Ending for good: removed, finished, and no further connect later on.
    void ExpectEndedForGood(const boost::shared_ptr<zel::ZELProxySession>& session, size_t connections,
                            const std::function<size_t()>& connectionCount) {
        // A failed ASSERT leaves only this helper, so the calling test still goes on to its own
        // checks.
        ASSERT_TRUE(RunUntil([&] { return Removed(); }));
        EXPECT_TRUE(session->Finished());
        RunFor(300);  // a minute of virtual time
        // The count comes through a callable so that it is read after the wait. A plain number
        // would have been taken at the call, before a late reconnect could show.
        EXPECT_EQ(connectionCount(), connections);
        EXPECT_EQ(owner->removals, 1);
    }
    // Builds the expected header value independently of the session: user "alice" with password
    // "pw" gives "alice:pw" and so "Basic YWxpY2U6cHc=".
    static std::string Credentials(const std::string& user, const std::string& password) {
        const std::string plain = user + ":" + password;
        return "Basic " + zel::Base64Encode(plain.data(), plain.size());
    }

    FakeTunnelServer server;
    // Leads to the tunnel server only once a test calls SetTarget; tests in which no reply opens
    // the tunnel can leave that out.
    FakeHttpProxy proxy;
};

TEST_F(SessionProxyTest, SplitTwoHundredReplyWaitsForItsEmptyLine) {
    proxy.SetTarget(server.Ip(), server.Port());
    // The cut after 20 bytes falls before the empty line that ends the reply, so the first piece
    // alone must not start the init.
    proxy.SetDefaultReply(FakeHttpProxy::Reply::Established().SplitAt(20, 100));
    UseProxy(proxy.Ip(), proxy.Port());
    auto session = Start();
    ASSERT_TRUE(Established(session));

    ASSERT_EQ(proxy.RequestCount(), 1u);
    // Compared byte for byte, so header order and spelling count too. No user was given, hence no
    // Proxy-Authorization line.
    const std::string expected = "CONNECT " + ServerText() + " HTTP/1.1\r\nHost: " + ServerText() +
                                 "\r\nAccept: */*\r\nContent-Type: text/html\r\nProxy-Connection: "
                                 "Keep-Alive\r\nContent-length: 0\r\n\r\n";
    EXPECT_EQ(proxy.Requests()[0], expected);
    EXPECT_TRUE(logger.Contains("tcp connect http proxy " + proxy.Ip() + ":" + std::to_string(proxy.Port())));
    EXPECT_TRUE(logger.Contains("request http proxy " + proxy.Ip() + ":" + std::to_string(proxy.Port()) +
                                " connect to " + ServerText()));
    EXPECT_GE(logger.CountContaining("HttpProxyResponse: "), 2u);  // the first piece was seen, and waited on
    ASSERT_TRUE(client.host->WriteAll("through the proxy"));
    // 17 is the length of the text sent (7 + 1 + 3 + 1 + 5). The comparison after it shows that
    // nothing of the HTTP exchange slipped into the relayed stream.
    ASSERT_TRUE(RunUntil([&] { return server.ReceivedCount(0) == 17; }));
    EXPECT_EQ(server.Received(0), "through the proxy");
}

TEST_F(SessionProxyTest, AuthRequiredRetriesOnceWithCredentials) {
    proxy.SetTarget(server.Ip(), server.Port());
    proxy.RequireCredentials("alice", kTestProxyPassword);
    UseProxy(proxy.Ip(), proxy.Port(), "alice", kTestProxyPassword);
    auto session = Start();
    ASSERT_TRUE(Established(session));
    ASSERT_EQ(proxy.RequestCount(), 2u);
    // The credentials were known from the start, yet the first request goes without them; only the
    // 407 brings them out.
    EXPECT_EQ(proxy.ProxyAuthorization(0), "");
    EXPECT_EQ(proxy.ProxyAuthorization(1), Credentials("alice", kTestProxyPassword));
    EXPECT_TRUE(logger.Contains(Tag(session) + " try reconnect to server " + ServerText() +
                                " for http proxy authenticate."));
    ASSERT_EQ(server.Inits().size(), 1u);
    // The second connection to the proxy is no resume: no init had reached the server before, so
    // this one must still announce a first connection.
    EXPECT_TRUE(server.Inits()[0].message.firstConnect);
}

TEST_F(SessionProxyTest, AuthRequiredWithoutUserNameEnds) {
    proxy.SetDefaultReply(FakeHttpProxy::Reply::AuthRequired());
    UseProxy(proxy.Ip(), proxy.Port());
    auto session = Start();
    // One connection only: without a user name a second attempt could say nothing new, so the 407
    // is final.
    ExpectEndedForGood(session, 1, [&] { return proxy.ConnectionCount(); });
    EXPECT_EQ(logger.Count(Tag(session) + " http proxy authenticate required, but username empty!"), 1u);
}

TEST_F(SessionProxyTest, SecondAuthRequiredEndsAsAuthenticateFail) {
    proxy.SetDefaultReply(FakeHttpProxy::Reply::AuthRequired());
    UseProxy(proxy.Ip(), proxy.Port(), "alice", kWrongPassword);
    auto session = Start();
    // Two connections: the plain request, then the one with credentials. The second 407 has to end
    // the session, or it would go round for as long as the proxy keeps answering so.
    ExpectEndedForGood(session, 2, [&] { return proxy.ConnectionCount(); });
    EXPECT_EQ(logger.Count(Tag(session) + " http proxy authenticate fail!"), 1u);
}

// A complete reply that is neither 200 nor 407 ends the session with one line.
struct StatusCase {
    // Given out in the order of the requests, so a second entry answers the retry with
    // credentials.
    std::vector<FakeHttpProxy::Reply> replies;
    size_t connections;
    std::string line;  // after the session tag
};

class SessionProxyStatusTest : public SessionProxyTest, public ::testing::WithParamInterface<int> {};

TEST_P(SessionProxyStatusTest, RefusalEndsOnceWithoutReconnectLoop) {
    // The first two cases stay at one connection although credentials are set, because only a 407
    // leads to a retry. In the third the 407 brings that retry, and the 401 it meets is reported
    // as failed authentication, not as a refused CONNECT.
    const std::vector<StatusCase> cases = {
        {{FakeHttpProxy::Reply::Status(500, "Unable to connect")},
         1,
         " http proxy refused CONNECT: HTTP/1.1 500 Unable to connect"},
        {{FakeHttpProxy::Reply::Status(403, "Access violation")},
         1,
         " http proxy refused CONNECT: HTTP/1.1 403 Access violation"},
        {{FakeHttpProxy::Reply::AuthRequired(), FakeHttpProxy::Reply::Raw("HTTP/1.0 401 Unauthorized\r\n\r\n", false,
                                                                           true)},
         2,
         " http proxy authenticate fail!"},
    };
    const StatusCase& c = cases[GetParam()];
    proxy.SetReplies(c.replies);
    UseProxy(proxy.Ip(), proxy.Port(), "alice", kTestProxyPassword);
    auto session = Start();
    ExpectEndedForGood(session, c.connections, [&] { return proxy.ConnectionCount(); });
    EXPECT_EQ(logger.Count(Tag(session) + c.line), 1u);
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

// These are indices into the vector inside the test. A new case there runs only once its index is
// listed here, and an index past the end would read outside the vector.
INSTANTIATE_TEST_SUITE_P(Replies, SessionProxyStatusTest, ::testing::Values(0, 1, 2));

// A proxy that reflects the request, credentials and all, in its reply to
// the request with credentials: no log line may show the password or its
// Base64 form, whatever the reply leads to.
struct ReflectCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits,
    // without spaces.
    const char* name;
    FakeHttpProxy::Reply reply;
    // Chooses which outcome the test waits for: relaying enabled, or the session removed.
    bool established;
    std::string line;  // logged once; empty: only the reply lines
};

class SessionProxyReflectTest : public SessionProxyTest, public ::testing::WithParamInterface<ReflectCase> {};

TEST_P(SessionProxyReflectTest, ReflectedCredentialsNeverReachTheLog) {
    const ReflectCase& c = GetParam();
    // sizeof counts the terminating zero, so sizeof("Basic ") - 1 is 6 and exactly the scheme and
    // its space are cut off, leaving the bare Base64 text to search for.
    const std::string token = Credentials("alice", kTestProxyPassword).substr(sizeof("Basic ") - 1);
    zeltest::SecretRegistry::Register(token);
    proxy.SetTarget(server.Ip(), server.Port());
    // The 407 has to come first: only the second request carries credentials, so only the second
    // reply has any to reflect.
    proxy.SetReplies({FakeHttpProxy::Reply::AuthRequired(), c.reply});
    UseProxy(proxy.Ip(), proxy.Port(), "alice", kTestProxyPassword);
    auto session = Start();
    if (c.established) {
        ASSERT_TRUE(Established(session)) << logger.Transcript();
    } else {
        ASSERT_TRUE(RunUntil([&] { return Removed(); })) << logger.Transcript();
    }
    // Guards the premise of the test: had the request gone out without credentials, the searches
    // below would find nothing and pass for no reason.
    ASSERT_EQ(proxy.ProxyAuthorization(1), "Basic " + token) << "the reflected request carried the credentials";
    if (!c.line.empty()) {
        // Matched as a part of the line, since the "too long" line goes on with more of the reply
        // after the text given in the case.
        EXPECT_EQ(logger.CountContaining(c.line), 1u) << logger.Transcript();
    }
    // The reflection was logged, with the credentials taken out.
    EXPECT_GE(logger.CountContaining(std::string("Proxy-Authorization: Basic ") + zel::CredentialScrub::kHidden), 1u)
        << logger.Transcript();
    for (const std::string& text : logger.Texts()) {
        EXPECT_EQ(text.find(kTestProxyPassword), std::string::npos) << text;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        // The reflected request is full of line breaks; none may reach a log text, or one entry
        // would spread over several lines.
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    }
}

std::vector<ReflectCase> ReflectCases() {
    using Reply = FakeHttpProxy::Reply;
    // The proxy puts the request it received where this mark stands. That request ends in an empty
    // line, which is also what completes the header block of the replies below that have a status
    // line.
    const std::string mark = Reply::kRequestMark;
    return {
        {"Established", Reply::Raw("HTTP/1.1 200 OK\r\nX-Request: " + mark, true, false), true, ""},
        {"Refused", Reply::Raw("HTTP/1.1 403 Forbidden\r\nX-Request: " + mark, false, true), false,
         " http proxy refused CONNECT: HTTP/1.1 403 Forbidden"},
        {"AuthenticateFail", Reply::Raw("HTTP/1.1 407 Again\r\nX-Request: " + mark, false, true), false,
         " http proxy authenticate fail!"},
        // No status where one belongs: the reply only grows until it no longer fits.
        {"TooLong", Reply::Raw(std::string(40, 'y') + mark + std::string(2000, 'y'), false, false).SplitAt(700, 100),
         false, "http proxy response size too long! recvMsg:" + std::string(40, 'y') + "CONNECT "},
    };
}

INSTANTIATE_TEST_SUITE_P(Replies, SessionProxyReflectTest, ::testing::ValuesIn(ReflectCases()),
                         [](const ::testing::TestParamInfo<ReflectCase>& info) { return info.param.name; });

TEST_F(SessionProxyTest, LongReplyWithoutStatusEndsSilently) {
    // 1100 bytes without a status, sent unsplit. Unlike the TooLong case above, whose reply comes
    // in two pieces, this ending logs neither a refusal nor a length message.
    proxy.SetDefaultReply(FakeHttpProxy::Reply::Raw(std::string(1100, 'z'), false, false));
    UseProxy(proxy.Ip(), proxy.Port());
    auto session = Start();
    ASSERT_TRUE(RunUntil([&] { return Removed(); }));
    EXPECT_FALSE(logger.Contains("refused"));
    EXPECT_FALSE(logger.Contains("too long"));
}

TEST_F(SessionProxyTest, ConnectRequestTooLongForOnePacketIsRefused) {
    proxy.SetDefaultReply(FakeHttpProxy::Reply::AuthRequired());
    // 1500 characters and the colon alone become 2004 characters of Base64 (501 groups of 4), so
    // the request with credentials outgrows a packet while the plain one before it still fits.
    UseProxy(proxy.Ip(), proxy.Port(), std::string(1500, 'u'), kTestProxyPassword);
    auto session = Start();
    // The second connection is made before the request turns out too long, so the proxy counts two
    // connections but only one request.
    ExpectEndedForGood(session, 2, [&] { return proxy.ConnectionCount(); });
    EXPECT_EQ(logger.Count(Tag(session) + " http proxy CONNECT request does not fit one packet, not sent."), 1u);
    EXPECT_EQ(proxy.RequestCount(), 1u);
}

TEST_F(SessionProxyTest, ProxyGivenByHostNameIsResolved) {
    proxy.SetTarget(server.Ip(), server.Port());
    proxy.SetDefaultReply(FakeHttpProxy::Reply::Established());
    // Needs "localhost" to resolve to the address the scripted proxy listens on.
    UseProxy("localhost", proxy.Port());
    auto session = Start();
    ASSERT_TRUE(Established(session));
    EXPECT_EQ(proxy.RequestCount(), 1u);
}

// The distribution's tinyproxy with Basic authentication --------------------

class SessionTinyproxyTest : public SessionProxyTest {
protected:
    // Tinyproxy lets CONNECT through only to the ports listed, so a test must pass the port its
    // session is aimed at, or the refusal would come from that rule. The user name is not set
    // here; the tests' "zeluser" relies on the Config's default.
    std::unique_ptr<zeltest::Tinyproxy> Run(uint16_t allowedPort) {
        zeltest::Tinyproxy::Config config;
        config.connectPorts = {allowedPort};
        config.password = kTestProxyPassword;
        return std::unique_ptr<zeltest::Tinyproxy>(new zeltest::Tinyproxy(config));
    }
};

TEST_F(SessionTinyproxyTest, AuthRequiredThenCredentialsThenConnected) {
    ZEL_REQUIRE_TINYPROXY();
    auto tiny = Run(server.Port());
    UseProxy(tiny->Ip(), tiny->Port(), "zeluser", kTestProxyPassword);
    auto session = Start();
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }, 10000)) << tiny->Log();
    // The 407 arrives as HTTP/1.0, while the 500 in a later test arrives as HTTP/1.1: the session
    // has to read the status under either version.
    EXPECT_TRUE(logger.Contains("HttpProxyResponse: HTTP/1.0 407"));
    EXPECT_TRUE(logger.Contains(" for http proxy authenticate."));
    ASSERT_TRUE(client.host->WriteAll("via tinyproxy"));
    ASSERT_TRUE(RunUntil([&] { return server.ReceivedCount(0) == 13; })) << logger.Transcript() << tiny->Log();
    EXPECT_EQ(server.Received(0), "via tinyproxy");
}

TEST_F(SessionTinyproxyTest, WrongCredentialsEndOnceAsAuthenticateFail) {
    ZEL_REQUIRE_TINYPROXY();
    auto tiny = Run(server.Port());
    UseProxy(tiny->Ip(), tiny->Port(), "zeluser", kWrongPassword);
    auto session = Start();
    ASSERT_TRUE(RunUntil([&] { return Removed(); }, 10000)) << tiny->Log();
    EXPECT_TRUE(session->Finished());
    RunFor(300);
    EXPECT_EQ(logger.Count(Tag(session) + " http proxy authenticate fail!"), 1u);
    // The session's own connect lines stand in for a connection count here; a third one would mean
    // it had tried again after the final 407.
    EXPECT_EQ(logger.CountContaining("tcp connect http proxy"), 2u)  // plain, then with credentials
        << logger.Transcript() << tiny->Log();
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST_F(SessionTinyproxyTest, UnreachableTargetEndsOnceNamingTheStatus) {
    ZEL_REQUIRE_TINYPROXY();
    const zeltest::ClosedPort closed;
    // The closed port is the allowed one, so the CONNECT passes tinyproxy's port rule and fails
    // only because nobody listens there.
    auto tiny = Run(closed.Port());
    UseProxy(tiny->Ip(), tiny->Port(), "zeluser", kTestProxyPassword);
    // Start would aim at the tunnel server, so the session is started directly with the closed
    // port as its destination.
    auto session = StartSession(ZELProxyChannelResumable, "127.0.0.1", closed.Port());
    ASSERT_TRUE(RunUntil([&] { return Removed(); }, 10000)) << tiny->Log();
    EXPECT_TRUE(session->Finished());
    RunFor(300);
    EXPECT_EQ(logger.CountContaining(Tag(session) + " http proxy refused CONNECT: HTTP/1.1 500"), 1u)
        << logger.Transcript() << tiny->Log();
    // The plain request and the one with credentials; the 500 that answers the second must not
    // bring a third.
    EXPECT_EQ(logger.CountContaining("tcp connect http proxy"), 2u);
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa", at 0 and 2. The part must not
// be empty, or the search would stay at one position and never end.
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A tunnel connection set up through tinyproxy and cut mid-stream is set up
// through it again (a new CONNECT with its 407 round, never the init straight
// to the proxy), and the resume makes both streams whole.
TEST_F(SessionTinyproxyTest, CutSessionReconnectsThroughTheProxyAndResumesIdentical) {
    ZEL_REQUIRE_TINYPROXY();
    constexpr size_t kBytes = 256u << 10;
    constexpr int kLongMs = 20000;
    const uint64_t seed = zeltest::Payload::SeedForTest();
    zeltest::Payload random(seed);
    const std::string up = random.Bytes(kBytes);
    auto tiny = Run(server.Port());
    UseProxy(tiny->Ip(), tiny->Port(), "zeluser", kTestProxyPassword);
    FakeTunnelServer::Fault cut;
    cut.connection = 0;
    // 262144 / 3 = 87381 bytes, so the first connection is lost about a third of the way through
    // the upload and the rest must go over the second.
    cut.afterReceived = kBytes / 3;  // what arrives beyond it is lost in flight
    server.AddFault(cut);
    auto session = Start();
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }, 10000)) << tiny->Log();
    const std::string connect = "CONNECT " + ServerText() + " HTTP/1.1";
    // How many log lines one set-up leaves is tinyproxy's affair, so it is measured here, after
    // the first set-up with its 407 round and before any data can trigger the cut. If it were 2,
    // the check at the end would expect 4.
    const size_t connectsForOne = Occurrences(tiny->Log(), connect);
    ASSERT_GE(connectsForOne, 1u) << tiny->Log();

    const Echo echo = EchoThrough(up, kLongMs);
    ASSERT_TRUE(echo.whole) << "seed " << seed << ": " << logger.Transcript() << tiny->Log();
    EXPECT_EQ(Sha256::Of(server.Received(0)), Sha256::Of(up)) << "seed " << seed;
    EXPECT_EQ(Sha256::Of(echo.echoed), Sha256::Of(up)) << "seed " << seed;
    // Only the cut counts as a reconnect; the extra proxy connections of the two 407 rounds do
    // not. They never get as far as the server either, which therefore sees just two connections.
    EXPECT_EQ(session->ReconnectCount(), 1u);
    EXPECT_EQ(server.ConnectionCount(), 2u);
    EXPECT_EQ(Occurrences(tiny->Log(), connect), 2 * connectsForOne) << tiny->Log();
    EXPECT_EQ(server.Inits().size(), 2u);
    // Shows that the upload became whole by resending what the cut destroyed, and not because the
    // cut happened to lose nothing.
    EXPECT_GE(logger.CountContaining(Tag(session) + " resend "), 1u) << logger.Transcript();
}

}  // namespace
}  // namespace sessiontest
