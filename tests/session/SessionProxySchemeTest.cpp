// The session's flow around a proxy authentication scheme other than Basic,
// with a stub scheme of several legs chosen in the library's place and a
// scripted proxy: which connection each leg goes on, and how each ending reads.
#include "service/proxy/ZELProxySession.h"

#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "platform/TimeSeam.h"
#include "support/FakeHttpProxy.h"
#include "support/FakeTunnelServer.h"
#include "support/SecretRegistry.h"
#include "support/StubProxyScheme.h"

namespace sessiontest {
namespace {

using zeltest::FakeHttpProxy;
using zeltest::FakeTunnelServer;
using zeltest::StubProxyScheme;

constexpr uint32_t kSpeed = 200;
constexpr const char* kUser = "alice";

std::string Challenge407(const std::string& challenge, const std::string& headers, const std::string& body = "") {
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + challenge + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

FakeHttpProxy::Reply KeepOpen(const std::string& text) { return FakeHttpProxy::Reply::Raw(text, false, false); }
FakeHttpProxy::Reply ThenClose(const std::string& text) { return FakeHttpProxy::Reply::Raw(text, false, true); }

class SessionProxySchemeTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        zel::TimeSeam::SetSpeed(kSpeed);
        proxy.SetTarget(server.Ip(), server.Port());
        SetProxy(ZELNetworkProxyHttp, proxy.Ip(), proxy.Port(), kUser, zeltest::kTestProxyPassword);
    }
    boost::shared_ptr<zel::ZELProxySession> Start() {
        return StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    }
    std::string Tag(const boost::shared_ptr<zel::ZELProxySession>& session) const {
        return "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    }
    void ExpectEndsOnceWith(const boost::shared_ptr<zel::ZELProxySession>& session, const std::string& line,
                            size_t connections) {
        ASSERT_TRUE(RunUntil([&] { return Removed(); })) << logger.Transcript();
        EXPECT_TRUE(session->Finished());
        RunFor(300);  // a minute of virtual time: no further attempt
        EXPECT_EQ(logger.Count(Tag(session) + " " + line), 1u) << logger.Transcript();
        EXPECT_EQ(proxy.ConnectionCount(), connections);
        EXPECT_EQ(server.ConnectionCount(), 0u);
        EXPECT_EQ(owner->removals, 1);
    }

    zeltest::ScopedStubChooser stub;
    FakeTunnelServer server;
    FakeHttpProxy proxy;
};

// Each 407 is read to the end of its body (split over two writes here), and
// both legs go on the first connection; the 200 there starts the init.
TEST_F(SessionProxySchemeTest, ConnectionBoundLegsGoOnTheSameConnection) {
    const std::string body(600, 'b');
    proxy.SetReplies({KeepOpen(Challenge407("Stub", "Proxy-Connection: keep-alive\r\n", body)).SplitAt(300, 50),
                      KeepOpen(Challenge407("Stub challenge", "", body)), FakeHttpProxy::Reply::Established()});
    auto session = Start();
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); })) << logger.Transcript();
    ASSERT_EQ(proxy.RequestCount(), 3u);
    EXPECT_EQ(proxy.ConnectionCount(), 1u);
    for (size_t request = 0; request < 3; ++request) EXPECT_EQ(proxy.RequestConnection(request), 0u) << request;
    EXPECT_EQ(proxy.ProxyAuthorization(0), "");
    EXPECT_EQ(proxy.ProxyAuthorization(1), "Stub leg1");
    EXPECT_EQ(proxy.ProxyAuthorization(2), "Stub leg2");
    EXPECT_EQ(logger.Count(Tag(session) + " http proxy Stub authenticate on the same connection."), 2u);
    EXPECT_EQ(logger.Count(Tag(session) + " http proxy Stub authenticate succ."), 1u);
    ASSERT_EQ(server.Inits().size(), 1u);
    ASSERT_TRUE(client.host->WriteAll("after the legs"));
    ASSERT_TRUE(RunUntil([&] { return server.ReceivedCount(0) == 14; }));
    EXPECT_EQ(server.Received(0), "after the legs");
}

// A proxy that closes after its first 407 gets the first leg on a new
// connection, as Basic gets its credentials.
TEST_F(SessionProxySchemeTest, AProxyThatClosesGetsTheFirstLegOnANewConnection) {
    proxy.SetReplies({ThenClose(Challenge407("Stub", "Connection: close\r\n")), FakeHttpProxy::Reply::Established()});
    auto session = Start();
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); })) << logger.Transcript();
    ASSERT_EQ(proxy.RequestCount(), 2u);
    EXPECT_EQ(proxy.RequestConnection(1), 1u);
    EXPECT_EQ(proxy.ProxyAuthorization(1), "Stub leg1");
    EXPECT_TRUE(logger.Contains(Tag(session) + " try reconnect to server " + server.Ip() + ":" +
                                std::to_string(server.Port()) + " for http proxy Stub authenticate."));
}

// A token of several KB goes out whole, over several packets, and a reply
// head of 12 KB is read; neither token shows in a log line, though the
// proxy reflects the answer.
TEST_F(SessionProxySchemeTest, LongTokensBothWaysAndNoneInTheLog) {
    const std::string longChallenge = "Stub " + std::string(12000, 'T');
    const std::string reflected =
        "Proxy-Authorization: Stub leg2\r\nX-Seen: Proxy-Authorization: Stub " + std::string(40, 'L') + "\r\n";
    proxy.SetReplies({KeepOpen(Challenge407("Stub", "")), KeepOpen(Challenge407(longChallenge, "")),
                      KeepOpen(Challenge407("Stub long", reflected)), FakeHttpProxy::Reply::Established()});
    auto session = Start();
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); })) << logger.Transcript();
    ASSERT_EQ(proxy.RequestCount(), 4u);
    EXPECT_EQ(proxy.ProxyAuthorization(3), "Stub " + std::string(StubProxyScheme::kLongTokenBytes, 'L'));
    EXPECT_EQ(proxy.RequestConnection(3), 0u);
    EXPECT_TRUE(proxy.Errors().empty());
    EXPECT_EQ(logger.CountContaining("HttpProxyResponse: HTTP/1.1 407"), 3u);
    std::list<std::string> lines = internalLog->Lines();
    lines.push_back(logger.Transcript());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("TTTTTTTT"), std::string::npos) << line;
        EXPECT_EQ(line.find("LLLLLLLL"), std::string::npos) << line;
        EXPECT_EQ(line.find("Stub leg2"), std::string::npos) << line;
    }
    EXPECT_TRUE(logger.Contains("Proxy-Authorization: Stub ***")) << logger.Transcript();
}

struct EndCase {
    const char* name;
    std::vector<FakeHttpProxy::Reply> replies;
    std::string line;  // after the session tag
    size_t connections;
};

class SessionProxySchemeEndTest : public SessionProxySchemeTest, public ::testing::WithParamInterface<int> {};

TEST_P(SessionProxySchemeEndTest, EndsOnceNamingTheScheme) {
    const std::vector<EndCase> cases{
        {"later leg on a closing proxy",
         {KeepOpen(Challenge407("Stub", "")), ThenClose(Challenge407("Stub token", "Connection: close\r\n"))},
         "http proxy Stub handshake broken off: the proxy does not keep the connection open between its legs",
         1},
        {"refused after the legs",
         {KeepOpen(Challenge407("Stub", "")), KeepOpen(Challenge407("Stub done", ""))},
         "http proxy authenticate fail! Stub: the proxy refused the credentials",
         1},
        {"header block over the bound",
         {KeepOpen(Challenge407("Stub", "")),
          KeepOpen("HTTP/1.1 407 x\r\nX-Pad: " + std::string(zel::ProxyAuthExchange::kHeaderLimit, 'p'))},
         "http proxy Stub reply header block longer than 16384 bytes!",
         1},
        {"only schemes it cannot answer",
         {KeepOpen(Challenge407("Bearer realm=\"x\"", "Proxy-Authenticate: Unavailable\r\n"))},
         "http proxy offers only Bearer, Unavailable, which the library cannot answer with the credentials it has!",
         1},
        {"the proxy closes instead of answering a leg",
         {KeepOpen(Challenge407("Stub", "")), FakeHttpProxy::Reply::Raw("", false, true)},
         "http proxy Stub handshake broken off: the connection ended before the proxy's reply.",
         2},  // a resumable session connects again and starts over: the proxy's 500 then ends it
        {"a stronger scheme refuses and only it was offered",
         {KeepOpen(Challenge407("Refuser", ""))},
         "http proxy offers only Refuser, which the library cannot answer with the credentials it has!",
         1},
    };
    const EndCase& c = cases[static_cast<size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    proxy.SetReplies(c.replies);
    proxy.SetDefaultReply(FakeHttpProxy::Reply::Status(500, "unexpected request"));
    auto session = Start();
    ExpectEndsOnceWith(session, c.line, c.connections);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionProxySchemeEndTest, ::testing::Range(0, 6));

// A stronger scheme that does not answer leaves the choice to Basic, which
// goes by the flow of old: a new connection with the Basic request.
TEST_F(SessionProxySchemeTest, BasicAnswersWhenTheStrongerSchemeCannot) {
    proxy.SetReplies({ThenClose(Challenge407("Refuser", "Proxy-Authenticate: Basic realm=\"r\"\r\n"))});
    auto session = Start();
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); })) << logger.Transcript();
    ASSERT_EQ(proxy.RequestCount(), 2u);
    EXPECT_EQ(zeltest::DecodeBasicCredentials(proxy.ProxyAuthorization(1)), std::string(kUser) + ":" + zeltest::kTestProxyPassword);
    EXPECT_EQ(logger.Count(Tag(session) + " http proxy scheme not answered: Refuser: no credentials for it"), 1u);
    EXPECT_TRUE(logger.Contains(Tag(session) + " try reconnect to server " + server.Ip() + ":" +
                                std::to_string(server.Port()) + " for http proxy authenticate."));
}

}  // namespace
}  // namespace sessiontest
