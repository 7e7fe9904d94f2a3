// zel-forward's --dead-peer reaches the library inside it: its tunnel
// connection carries the bound, read from the running process.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "RealPeerTest.h"
#include "support/LoopbackClient.h"
#include "support/SocketOptions.h"

namespace zeltest {
namespace {

// At 10 ms a poll this allows up to 500 looks for the connection.
constexpr int kFindMs = 5000;
constexpr int kPollMs = 10;

class ForwardDeadPeerTest : public RealPeerTest {};

TEST_F(ForwardDeadPeerTest, FlagSetsTheBoundOnTheTunnelConnection) {
    const uint16_t server = StartServer({"--allow", "127.0.0.0/8"});
    ASSERT_NE(server, 0);
    const uint16_t http = StartHttpServer(folder_);
    const uint16_t local =
        StartForward(server, {"-v", "--dead-peer", "7", "--listen", "0:127.0.0.2:" + std::to_string(http) + "/resumable"});
    ASSERT_NE(local, 0);
    // The forward was started last, so it is at the back of the list.
    const pid_t forward = processes_.back()->Pid();
    // Stays open until the test ends, so the forward has a client while its tunnel connection is
    // looked up and read.
    LoopbackClient client("127.0.0.1", local);
    ASSERT_TRUE(client.Connected());

    SocketFd tunnel;
    int refused = 0;
    for (int waited = 0; waited < kFindMs && !tunnel.Valid() && refused == 0; waited += kPollMs) {
        tunnel = SocketOfProcess(forward, server);
        // errno is read straight after the lookup, before another call can change it. ENOENT means
        // no such connection yet and keeps the loop polling; any other error ends it at once.
        refused = tunnel.Valid() || errno == ENOENT ? 0 : errno;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    // These two errors say the system forbids or lacks the access, which tells nothing about
    // zel-forward; other errors fail the assertion below.
    if (refused == EPERM || refused == ENOSYS) {
        GTEST_SKIP() << "this system does not let a test read another process's socket: " << std::strerror(refused);
    }
    ASSERT_TRUE(tunnel.Valid()) << "zel-forward holds no connection to the server: " << std::strerror(refused);
    // 7 s: first probe after 2 s of silence, then every second, up to 5.
    EXPECT_EQ(ReadDeadPeerOptions(tunnel.Get()), (DeadPeerOptions{1, 2, 1, 5, 7000}));
    EXPECT_EQ(CountLines("forward.log", "SetTunnelParams deadPeer:7"), 1u) << Read("forward.log");
}

}  // namespace
}  // namespace zeltest
