// The road of one connection through a channel: accept, tunnel address,
// data both ways, traffic counting, the public address, local-received,
// the forced reconnect and the detection-session count.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelHarness.h"
#include "platform/TimeSeam.h"
#include "support/LoopbackClient.h"
#include "support/Payload.h"
#include "support/SocketFd.h"
#include "zelclient.h"

namespace zeltest {
namespace {

bool WaitForCount(unsigned expected) {
    return Eventually([&] { return ZELClientGetDetectSessionNum() == expected; });
}

// Connects and proves the session is relaying by one echoed exchange.
std::unique_ptr<LoopbackClient> EchoingClient(uint16_t port, const std::string& probe = "ping") {
    std::unique_ptr<LoopbackClient> client(new LoopbackClient("127.0.0.1", port));
    EXPECT_TRUE(client->Connected());
    EXPECT_TRUE(client->WriteAll(probe));
    EXPECT_EQ(client->ReadExactly(probe.size()), probe);
    return client;
}

class RelayByType : public ChannelTest, public ::testing::WithParamInterface<ZELProxyChannelType> {};

TEST_P(RelayByType, DataCrossesBothWaysToANonBypassedLoopbackDestination) {
    const uint16_t port = OpenChannel("127.0.0.2", 5555, GetParam());
    Payload payload(Payload::SeedForTest());
    // Ice channels check the framing of what they carry.
    const std::string up = GetParam() == ZELProxyChannelIce ? payload.IceMessages(300000) : payload.Bytes(300000);
    LoopbackClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Connected());
    // A direct channel drops what comes before the init-ack.
    ASSERT_TRUE(logger.WaitFor("recv init ack msg"));
    ASSERT_TRUE(client.WriteAll(up));
    EXPECT_EQ(client.ReadExactly(up.size()), up);
    ASSERT_TRUE(server->WaitForInits(1));
    const InitMessage init = server->Inits().at(0).message;
    EXPECT_EQ(init.destIp, "127.0.0.2");
    EXPECT_EQ(init.destPort, 5555);
    EXPECT_EQ(server->Received(0), up);
    const std::string accept = "proxy channel(127.0.0.1:" + std::to_string(port) +
                               "--127.0.0.2:5555) accept new session 127.0.0.1:" +
                               std::to_string(LocalPort(client.Fd()));
    EXPECT_EQ(logger.Count(accept), 1u);
}

INSTANTIATE_TEST_SUITE_P(Types, RelayByType,
                         ::testing::Values(ZELProxyChannelDirect, ZELProxyChannelIce, ZELProxyChannelResumable,
                                           ZELProxyChannelDetect));

// Without a configured tunnel server the destination host itself is asked to
// act as one; without "zelport" the manager's 443 is used.
TEST_F(ChannelTest, TunnelAddressRule) {
    ZELClientSetTunnelServerIP("");
    ZELClientSetTunnelParams("");
    const uint16_t port = OpenChannel("127.0.0.2", 8080);
    LoopbackClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Connected());
    const std::string line =
        "session(127.0.0.1:" + std::to_string(LocalPort(client.Fd())) + ") connect to 127.0.0.2:443";
    EXPECT_TRUE(logger.WaitFor(line)) << line;
}

TEST_F(ChannelTest, TunnelServerDefaultsToDestinationWithConfiguredPort) {
    FakeTunnelServer::Options options;
    options.family = Family::IPv6;
    FakeTunnelServer v6(options);
    ZELClientSetTunnelServerIP("");
    ZELClientSetTunnelParams("zelport=" + std::to_string(v6.Port()));
    const uint16_t port = OpenChannel("::1", 4321);
    EchoingClient(port);
    ASSERT_TRUE(v6.WaitForInits(1));
    EXPECT_EQ(v6.Inits().at(0).message.destIp, "::1");
    EXPECT_EQ(v6.Inits().at(0).message.destPort, 4321);
    EXPECT_EQ(server->ConnectionCount(), 0u);
}

// A tunnel server configured by name is resolved by the session; nothing is
// sent to 0.0.0.0, which on Linux is this very host.
TEST_F(ChannelTest, TunnelServerConfiguredByNameIsResolved) {
    ZELClientSetTunnelServerIP("localhost");
    const uint16_t port = OpenChannel("127.0.0.2", 8080);
    EchoingClient(port);
    ASSERT_TRUE(server->WaitForInits(1));
    EXPECT_TRUE(logger.Contains(") connect to localhost:" + std::to_string(server->Port()))) << logger.Transcript();
    EXPECT_TRUE(logger.Contains("remoteAddr 127.0.0.1:" + std::to_string(server->Port()))) << logger.Transcript();
    EXPECT_FALSE(logger.Contains("0.0.0.0")) << logger.Transcript();
}

class CountingCallback : public ZELCQMClientCallback {
public:
    std::string GetLocalBindIP() override { return std::string(); }
    void OnSendBytes(unsigned int bytes) override {
        sent += bytes;
        ++sendCalls;
    }
    void OnRecvBytes(unsigned int bytes) override {
        received += bytes;
        ++recvCalls;
    }
    std::string GetInitExtraData() override { return std::string(); }

    std::atomic<uint64_t> sent{0}, received{0}, sendCalls{0}, recvCalls{0};
};

// Every block counts its bytes plus 40 towards the host callback.
TEST_F(ChannelTest, HostCallbackCountsEveryBlockPlusForty) {
    CountingCallback callback;
    ZELClientSetQMClientCallback(&callback);
    const uint16_t port = OpenChannel("127.0.0.2", 80, ZELProxyChannelResumable);
    Payload payload(Payload::SeedForTest());
    const std::string data = payload.Bytes(200000);
    LoopbackClient client("127.0.0.1", port);
    ASSERT_TRUE(client.WriteAll(data));
    ASSERT_EQ(client.ReadExactly(data.size()), data);
    ASSERT_TRUE(server->WaitForReceived(0, data.size()));
    ZELClientSetQMClientCallback(nullptr);
    // Relayed payload only (the init exchange is not counted).
    EXPECT_EQ(callback.sent.load(), data.size() + 40 * callback.sendCalls.load());
    EXPECT_EQ(callback.received.load(), data.size() + 40 * callback.recvCalls.load());
    EXPECT_GT(callback.sendCalls.load(), 0u);
}

TEST_F(ChannelTest, PublicIPIsWhatTheInitAckSaid) {
    FakeTunnelServer::InitReply reply;
    reply.withPublicAddr = true;
    reply.publicIp = "203.0.113.9";
    reply.publicPort = 40000;
    server->SetInitReply(reply);
    const uint16_t port = OpenChannel("127.0.0.2", 3389);
    auto client = EchoingClient(port);
    auto other = EchoingClient(port);
    const uint16_t clientPort = LocalPort(client->Fd());
    EXPECT_EQ(ZELClientGetPublicIP("127.0.0.2", 3389, "127.0.0.1", clientPort), "203.0.113.9");
    EXPECT_EQ(ZELClientGetPublicIP("127.0.0.2", 3389, "127.0.0.1", LocalPort(other->Fd())), "203.0.113.9");
    // Wrong client, wrong destination.
    EXPECT_EQ(ZELClientGetPublicIP("127.0.0.2", 3389, "127.0.0.1", 1), "");
    EXPECT_EQ(ZELClientGetPublicIP("127.0.0.2", 3389, "127.0.0.3", clientPort), "");
    EXPECT_EQ(ZELClientGetPublicIP("127.0.0.2", 3390, "127.0.0.1", clientPort), "");
}

TEST_F(ChannelTest, LocalReceiveClearRearmsTheFirstPacketLine) {
    const char* line = "zelproxy local packet received.";
    const uint16_t port = OpenChannel("127.0.0.2", 80);
    auto client = EchoingClient(port, "one");
    EXPECT_EQ(ZELClientIsLocalReceived(), 1);
    EchoingClient(port, "two");
    EXPECT_EQ(logger.Count(line), 1u);
    ZELClientLocalReceiveClear();
    EXPECT_EQ(ZELClientIsLocalReceived(), 0);
    ASSERT_TRUE(client->WriteAll("three"));
    EXPECT_EQ(client->ReadExactly(5), "three");
    EXPECT_EQ(logger.Count(line), 2u);
    EXPECT_EQ(ZELClientIsLocalReceived(), 1);
}

TEST_F(ChannelTest, DetectSessionsAreCountedAcrossChannelTypes) {
    const uint16_t detectA = OpenChannel("127.0.0.2", 1001, ZELProxyChannelDetect);
    const uint16_t detectB = OpenChannel("127.0.0.2", 1002, ZELProxyChannelDetect);
    const uint16_t ice = OpenChannel("127.0.0.2", 1003, ZELProxyChannelIce);
    EXPECT_EQ(ZELClientGetDetectSessionNum(), 0u);
    // A session is counted from its accept on; no data needed.
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    const auto connect = [&](uint16_t port, int count) {
        for (int i = 0; i < count; ++i) clients.emplace_back(new LoopbackClient("127.0.0.1", port));
    };
    connect(detectA, 2);
    connect(detectB, 3);
    connect(ice, 5);
    ASSERT_TRUE(server->WaitForInits(10));
    EXPECT_EQ(ZELClientGetDetectSessionNum(), 5u);
    clients.front()->Close();
    EXPECT_TRUE(WaitForCount(4));
    // A session of the Ice channel leaving changes nothing.
    clients.back()->Close();
    EXPECT_TRUE(Eventually([&] { return logger.CountContaining(") destroy") == 2; }));
    EXPECT_EQ(ZELClientGetDetectSessionNum(), 4u);
}

// Every session of the matching channel connects again and presents its
// identity; the other channel's session is left alone.
TEST_F(ChannelTest, ResetTcpToAccessReconnectsEverySessionOfTheChannel) {
    const uint16_t target = OpenChannel("127.0.0.2", 6000, ZELProxyChannelResumable);
    const uint16_t bystander = OpenChannel("127.0.0.2", 6001, ZELProxyChannelResumable);
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(EchoingClient(target));
    clients.push_back(EchoingClient(bystander));
    ASSERT_TRUE(server->WaitForInits(4));
    // Resets right after establishment are refused; move past that guard.
    zel::TimeSeam::Advance(6000);
    ZELClientResetTcpToAccess("127.0.0.2", 6000);
    ASSERT_TRUE(server->WaitForInits(7));
    size_t resumes = 0;
    for (const auto& record : server->Inits()) {
        if (!record.message.firstConnect) ++resumes;
    }
    EXPECT_EQ(resumes, 3u);
    EXPECT_EQ(server->SessionCount(), 4u);
    for (const auto& client : clients) {
        ASSERT_TRUE(client->WriteAll("after reset"));
        EXPECT_EQ(client->ReadExactly(11), "after reset");
    }
    EXPECT_EQ(server->Inits().size(), 7u);
    // No match: nothing happens.
    ZELClientResetTcpToAccess("127.0.0.2", 6002);
    ZELClientResetTcpToAccess("127.0.0.02", 6000);
    EXPECT_FALSE(server->WaitForInits(8, 300));
}

}  // namespace
}  // namespace zeltest
