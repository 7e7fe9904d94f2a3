// A local client still being handed the tail of a download when the host
// cleans up: the drain the manager holds ends with the manager, and the
// library comes up again afterwards.
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "ChannelHarness.h"
#include "support/ByteSource.h"
#include "support/LoopbackClient.h"
#include "support/Payload.h"
#include "zelclient.h"

namespace zeltest {
namespace {

TEST_F(ChannelTest, CleanDuringAClientDrainEndsItAndTheLibraryStartsAgain) {
    // Small enough that the library reads the server's FIN even where it
    // stops reading for a client that lags far behind.
    ByteSource source(Payload(Payload::SeedForTest()).Bytes(300u << 10));
    server->SetRelay(FakeTunnelServer::Relay::Forward);
    server->SetForwardTarget("127.0.0.1", source.Port());
    server->SetCloseOnDestinationEof(std::nullopt);
    server->SetDropOnDestinationEof(FakeTunnelServer::Drop::Close);
    const uint16_t port = OpenChannel("127.0.0.2", 5555, ZELProxyChannelDirect);
    LoopbackClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Connected());
    // The client takes next to nothing: the tail waits in the drain.
    int tiny = 4096;
    ASSERT_EQ(::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
    const std::string tag = "session(127.0.0.1:" + std::to_string(LocalPort(client.Fd())) + ")";
    ASSERT_TRUE(logger.WaitFor(tag + " destroy", 10000));
    EXPECT_EQ(logger.CountContaining(tag + " closed by server, "), 1u);

    ZELClientClean();
    EXPECT_TRUE(client.WaitForClose(5000));

    ASSERT_TRUE(ZELClientInit(&logger));
    ASSERT_TRUE(ZELClientStart());
    server->SetRelay(FakeTunnelServer::Relay::Echo);
    LoopbackClient again("127.0.0.1", OpenChannel("127.0.0.2", 5555, ZELProxyChannelDirect));
    ASSERT_TRUE(again.Connected());
    ASSERT_TRUE(again.WriteAll("ping"));
    EXPECT_EQ(again.ReadExactly(4), "ping");
}

}  // namespace
}  // namespace zeltest
