// zel-server's dead-peer bound: its flag, and the options it really puts on
// an accepted tunnel connection, read from the running process.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServerOptions.h"
#include "ServerProcess.h"
#include "support/LoopbackClient.h"
#include "support/SocketFd.h"
#include "support/SocketOptions.h"

namespace zeltest {
namespace {

using zel::server::ParseServerOptions;
using zel::server::ServerOptions;

// Checks the dead-peer flag twice: as a parsed number, and as socket options on a connection the
// running server has accepted. Parse feeds arguments to the option parser in process. The socket
// test starts the binary, connects a client, finds the server's end of that connection by the
// client's port and compares its options with the expected ones. Where the system forbids reading
// another process's socket, that test is skipped instead of failed.
constexpr int kFindMs = 5000;
constexpr int kPollMs = 10;

// The program name and a listener are put in front, because the parser expects argv's layout and
// refuses options without a listener.
std::string Parse(std::vector<std::string> args, ServerOptions& options) {
    args.insert(args.begin(), {"zel-server", "--listen", "127.0.0.1:0"});
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change between this loop and
    // the call.
    for (std::string& arg : args) argv.push_back(arg.data());
    return ParseServerOptions(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(ServerDeadPeerTest, FlagTakesSecondsOrZero) {
    ServerOptions defaults;
    EXPECT_EQ(Parse({}, defaults), "");
    EXPECT_EQ(defaults.deadPeerSeconds, 30u);
    struct Case {
        const char* value;
        std::optional<uint32_t> seconds;  // nullopt: refused
    };
    // The accepted range runs from 0 to 86400, with both ends and the first value past the top
    // tried. A sign, a unit or an empty value is refused.
    const Case cases[] = {{"0", 0u}, {"7", 7u}, {"86400", 86400u}, {"86401", std::nullopt},
                          {"-1", std::nullopt}, {"3s", std::nullopt}, {"", std::nullopt}};
    for (const Case& c : cases) {
        ServerOptions options;
        const std::string error = Parse({"--dead-peer", c.value}, options);
        if (c.seconds) {
            EXPECT_EQ(error, "") << c.value;
            EXPECT_EQ(options.deadPeerSeconds, *c.seconds) << c.value;
        } else {
            EXPECT_EQ(error, std::string("bad value '") + c.value + "' for --dead-peer");
        }
    }
}

class ServerDeadPeerSocketTest : public ::testing::TestWithParam<std::pair<const char*, DeadPeerOptions>> {};

TEST_P(ServerDeadPeerSocketTest, AcceptedTunnelConnectionCarriesTheBound) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8"};
    // An empty parameter means the flag is left out altogether, to test the default; passing it as
    // an empty value would be refused.
    if (*GetParam().first != '\0') args.insert(args.end(), {"--dead-peer", GetParam().first});
    ServerProcess server(args);
    ASSERT_TRUE(server.Started());
    LoopbackClient client("127.0.0.1", server.Port());
    ASSERT_TRUE(client.Connected());
    const uint16_t clientPort = LocalPort(client.Fd());

    SocketFd accepted;
    int refused = 0;
    // The kernel can complete the client's connect before the server has accepted it, so ENOENT
    // means "not yet" and is tried again, for up to 5000 ms. Other errors end the search, as
    // waiting would not cure them.
    for (int waited = 0; waited < kFindMs && !accepted.Valid(); waited += kPollMs) {
        accepted = SocketOfProcess(server.Pid(), clientPort);
        refused = accepted.Valid() || errno == ENOENT ? 0 : errno;
        if (refused != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    if (refused == EPERM || refused == ENOSYS) {
        GTEST_SKIP() << "this system does not let a test read another process's socket: " << std::strerror(refused);
    }
    ASSERT_TRUE(accepted.Valid()) << "no socket of zel-server is connected to port " << clientPort << ": "
                                  << std::strerror(refused);
    const DeadPeerOptions& want = GetParam().second;
    // With the bound off, the server's socket must look like one nobody has configured. It is
    // therefore compared with the system's own values, not with the zeros in the table.
    EXPECT_EQ(ReadDeadPeerOptions(accepted.Get()), want.keepAlive == 0 ? SystemDeadPeerOptions() : want);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ServerDeadPeerSocketTest,
                         ::testing::Values(std::make_pair("", DeadPeerOptions{1, 10, 5, 4, 30000}),
                                           std::make_pair("4", DeadPeerOptions{1, 1, 1, 3, 4000}),
                                           std::make_pair("0", DeadPeerOptions{0, 0, 0, 0, 0})),
                         [](const ::testing::TestParamInfo<std::pair<const char*, DeadPeerOptions>>& info) {
                             // The flag's value becomes part of the test's name, so "4" gives
                             // DeadPeer4. The empty one needs a word of its own to be
                             // recognisable.
                             const std::string flag = info.param.first;
                             return flag.empty() ? std::string("Default") : "DeadPeer" + flag;
                         });

}  // namespace
}  // namespace zeltest
