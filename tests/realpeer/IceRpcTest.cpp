// Real Ice RPC (Debian's python3-zeroc-ice) through a type-2 channel.
#include <gtest/gtest.h>

#include <string>

#include "RealPeerTest.h"
#include "support/RequiredPeer.h"
#include "support/Payload.h"

namespace zeltest {
namespace {

constexpr int kCalls = 3000;
constexpr int kClientTimeoutMs = 180000;
constexpr int kIceStartTimeoutMs = 20000;

class IceRpcTest : public RealPeerTest {
protected:
    void SetUp() override {
        RealPeerTest::SetUp();
        // A skip or fatal assertion inside the base SetUp returns only from that function, so this
        // check keeps the rest from running without a test folder.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (!HavePythonIce()) {
            ZEL_SKIP_FOR_MISSING_PEER("python3-zeroc-ice is not installed (scripts/test installs it)");
        }
        // Port "0" leaves the choice to the system; the server's own output then tells which port
        // it got.
        PeerProcess& ice = Spawn({"/usr/bin/python3", std::string(ZEL_REALPEER_DIR) + "/ice_echo.py", "server",
                                  kDestinationIp, "0"},
                                 "ice-server.out", "ice-server.err");
        icePort_ = AnnouncedPort(ice, "ice-server.out", "ready port ", kIceStartTimeoutMs);
        ASSERT_NE(icePort_, 0) << "the Ice server did not start";
    }

    // Fatal assertions here end only this method, so a test's checks after the call still run.
    void RunCalls(const std::vector<std::string>& serverOptions) {
        std::vector<std::string> options{"--allow", "127.0.0.0/8"};
        options.insert(options.end(), serverOptions.begin(), serverOptions.end());
        const uint16_t server = StartServer(options);
        const uint16_t local = StartForward(server, {"-v", "--listen", "0:127.0.0.2:" + std::to_string(icePort_) + "/ice"});
        ASSERT_NE(local, 0);
        const uint64_t seed = Payload::SeedForTest();
        // The remainder keeps the seed below 1000000: 12345678 is passed as 345678.
        PeerProcess& client =
            Spawn({"/usr/bin/python3", std::string(ZEL_REALPEER_DIR) + "/ice_echo.py", "client", "127.0.0.1",
                   std::to_string(local), std::to_string(kCalls), std::to_string(seed % 1000000)},
                  "ice-client.out", "ice-client.err");
        ASSERT_TRUE(client.WaitExit(kClientTimeoutMs)) << "the Ice client did not finish";
        EXPECT_EQ(client.ExitCode(), 0);
        // The space after the number makes the match exact: "calls=3000 " is not found in
        // "calls=30000 ".
        EXPECT_NE(Read("ice-client.out").find("calls=" + std::to_string(kCalls) + " "), std::string::npos);
        EXPECT_EQ(CountLines("forward.log", "ice data"), 0u) << "the library saw broken Ice framing";
    }

    uint16_t icePort_ = 0;
};

TEST_F(IceRpcTest, ThousandsOfCallsFromEmptyTo100KB) { RunCalls({}); }

TEST_F(IceRpcTest, CallsGoOnAcrossATunnelDrop) {
    // 20u << 20 is 20971520 bytes, so the cut comes while calls are under way rather than at the
    // start.
    RunCalls(DropAfter(20u << 20));
    // Without this line the test would also pass if the tunnel had never dropped.
    EXPECT_GE(CountLines("forward.log", "try reconnect to server"), 1u);
}

}  // namespace
}  // namespace zeltest
