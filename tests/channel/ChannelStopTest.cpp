// ZELClientStop and ZELClientClean while a resumable session is between
// connections: waiting on its retry timer, or half way through the HTTP
// proxy's CONNECT. Stop leaves the session to carry on; Clean ends it at
// once, its timer and its proxy connection included.
#include <string>

#include <gtest/gtest.h>

#include "ChannelHarness.h"
#include "platform/TimeSeam.h"
#include "support/FakeHttpProxy.h"
#include "support/LoopbackClient.h"
#include "zelclient.h"

namespace zeltest {
namespace {

constexpr const char* kJoinTimeOut = "MainService thread join time out.";
constexpr int kLongMs = 10000;

class ChannelStopTest : public ChannelTest {
protected:
    void TearDown() override {
        const ZELNetworkProxyConfig none{ZELNetworkProxyNone, "", 0, "", ""};
        ZELClientSetNetworkProxyCfg(&none);
        ChannelTest::TearDown();
    }
    // A resumable session relaying, then cut by the server: it waits on its
    // retry timer for the reconnect delay (5 s of virtual time).
    std::unique_ptr<LoopbackClient> SessionWaitingToReconnect() {
        std::unique_ptr<LoopbackClient> client(
            new LoopbackClient("127.0.0.1", OpenChannel("127.0.0.2", 7000, ZELProxyChannelResumable)));
        EXPECT_TRUE(client->Connected());
        EXPECT_TRUE(client->WriteAll("before"));
        EXPECT_EQ(client->ReadExactly(6), "before");
        server->DropConnection(0, FakeTunnelServer::Drop::Reset);
        EXPECT_TRUE(logger.WaitFor("5 seconds later, sessionId:fake-ses…"));
        return client;
    }
    // A resumable session through the proxy, whose CONNECT has arrived there.
    std::unique_ptr<LoopbackClient> SessionInProxyHandshake(FakeHttpProxy& proxy) {
        const ZELNetworkProxyConfig http{ZELNetworkProxyHttp, proxy.Ip(), proxy.Port(), "", ""};
        ZELClientSetNetworkProxyCfg(&http);
        proxy.SetTarget(server->Ip(), server->Port());
        std::unique_ptr<LoopbackClient> client(
            new LoopbackClient("127.0.0.1", OpenChannel("127.0.0.2", 7001, ZELProxyChannelResumable)));
        EXPECT_TRUE(client->Connected());
        EXPECT_TRUE(proxy.WaitUntil([&] { return proxy.RequestCount() >= 1; }));
        return client;
    }
};

TEST_F(ChannelStopTest, StopWhileWaitingToReconnectLetsTheSessionResume) {
    // 5 s of reconnect delay take 1 s: room for Stop to come first.
    zel::TimeSeam::SetSpeed(5);
    auto client = SessionWaitingToReconnect();
    ZELClientStop();
    ASSERT_EQ(server->ConnectionCount(), 1u) << "the reconnect came before Stop";
    EXPECT_FALSE(ZELClientRunning());

    ASSERT_TRUE(server->WaitForInits(2, kLongMs));
    EXPECT_FALSE(server->Inits()[1].message.firstConnect);
    ASSERT_TRUE(client->WriteAll("after"));
    EXPECT_EQ(client->ReadExactly(5), "after");
    EXPECT_EQ(server->SessionCount(), 1u);
}

TEST_F(ChannelStopTest, CleanWhileWaitingToReconnectEndsTheSessionAtOnce) {
    auto client = SessionWaitingToReconnect();
    ZELClientClean();
    EXPECT_TRUE(client->WaitForClose(2000));
    EXPECT_FALSE(logger.Contains(kJoinTimeOut));
    EXPECT_FALSE(logger.Contains("try reconnect"));
    EXPECT_EQ(server->ConnectionCount(), 1u);

    // Nothing of the old session is left to fire into the next set-up.
    ASSERT_TRUE(ZELClientInit(&logger));
    ASSERT_TRUE(ZELClientStart());
    LoopbackClient again("127.0.0.1", OpenChannel("127.0.0.2", 7000, ZELProxyChannelResumable));
    ASSERT_TRUE(again.WriteAll("again"));
    EXPECT_EQ(again.ReadExactly(5), "again");
    EXPECT_EQ(server->ConnectionCount(), 2u);
    EXPECT_TRUE(server->Inits()[1].message.firstConnect);
}

TEST_F(ChannelStopTest, StopDuringTheProxyHandshakeLetsItFinish) {
    FakeHttpProxy proxy;
    // The status line's first half now, the rest after a pause.
    proxy.SetDefaultReply(FakeHttpProxy::Reply::Established().SplitAt(12, 500));
    auto client = SessionInProxyHandshake(proxy);
    ZELClientStop();
    // (The proxy has opened its way to the server already.)
    ASSERT_TRUE(server->Inits().empty()) << "the proxy answered before Stop";

    ASSERT_TRUE(server->WaitForInits(1, kLongMs)) << logger.Transcript();
    ASSERT_TRUE(client->WriteAll("through"));
    EXPECT_EQ(client->ReadExactly(7), "through");
    EXPECT_EQ(proxy.ConnectionCount(), 1u);
}

TEST_F(ChannelStopTest, CleanDuringTheProxyHandshakeClosesTheProxyConnection) {
    FakeHttpProxy proxy;
    proxy.SetDefaultReply(FakeHttpProxy::Reply::Raw("", false, false));  // never answers
    auto client = SessionInProxyHandshake(proxy);
    ZELClientClean();
    EXPECT_TRUE(proxy.WaitUntil([&] { return proxy.ClientClosedCount() == 1; }, 2000));
    EXPECT_TRUE(client->WaitForClose(2000));
    EXPECT_FALSE(logger.Contains(kJoinTimeOut));
    EXPECT_EQ(server->ConnectionCount(), 0u);
    EXPECT_EQ(proxy.ConnectionCount(), 1u);
}

}  // namespace
}  // namespace zeltest
