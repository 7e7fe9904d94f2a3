/*
 * Calls the client's exported functions from four threads in random order, then checks that the
 * client can be shut down, has logged no sign of trouble and can be started again. The client's
 * state is shared by the whole process, so the threads really compete for it, and the test has to
 * put the settings back at the end.
 */
#include "zelclient.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "support/RecordingLogger.h"
#include "support/SecretRegistry.h"

namespace {

// Host threads calling the exports at random, all at once: no deadlock, no
// crash (the sanitizer build checks the memory side).
TEST(ConcurrencyTest, HostThreadsHammerTheExports) {
    zeltest::RecordingLogger logger;
    ZELClientSetLogger(&logger);
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 60;
    const unsigned seed = std::random_device{}();
    // Printed so that the calls each thread made in a failing run can be worked out again; how the
    // threads interleave still varies.
    std::cout << "seed " << seed << std::endl;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, seed] {
            // Adding the thread's number gives each thread its own sequence of calls.
            std::mt19937 random(seed + t);
            // Both bounds are included, giving 12 values. Initialising takes two of them, so it is
            // drawn twice as often as each other case, and 11 falls to the default.
            std::uniform_int_distribution<int> pick(0, 11);
            const ZELNetworkProxyConfig http{ZELNetworkProxyHttp, "10.0.0.1", 8080, "u", zeltest::kTestProxyPassword};
            sockaddr_storage destination{}, local{};
            for (int i = 0; i < kCallsPerThread; ++i) {
                switch (pick(random)) {
                    case 0: case 1: ZELClientInit(nullptr); break;
                    case 2: ZELClientStart(); break;
                    case 3: ZELClientStop(); break;
                    case 4: ZELClientClean(); break;
                    case 5: ZELClientGetProxyServerPort(); break;
                    case 6: ZELClientIsLocalReceived(); ZELClientLocalReceiveClear(); break;
                    case 7: ZELClientSetNetworkProxyCfg(&http); ZELClientGetCurrentNetworkProxyType(); break;
                    case 8: ZELClientSetTunnelParams("zelport=443;rdtport=9000"); ZELClientGetTunnelServerPort(); break;
                    case 9: ZELClientInitProxyChannel(destination, local, ZELProxyChannelDirect); break;
                    case 10: ZELClientRunning(); ZELClientIsStopped(); break;
                    default: ZELClientSetTunnelServerIP("10.0.0.2"); break;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The random calls may leave the client in whatever state came last, so it is cleaned before
    // the checks.
    ZELClientClean();
    EXPECT_FALSE(ZELClientRunning());
    EXPECT_EQ(ZELClientGetProxyServerPort(), 0);
    // Problems that the client only logs would not fail the test by themselves, so the log is
    // searched for them.
    EXPECT_EQ(logger.CountContaining("captured"), 0u);
    EXPECT_EQ(logger.CountContaining("join time out"), 0u);
    // Still usable afterwards.
    EXPECT_TRUE(ZELClientInit(nullptr));
    EXPECT_EQ(ZELClientGetProxyServerPort(), 443);
    ZELClientClean();
    // The logger is a local object, so it has to be detached before the test returns and destroys
    // it.
    ZELClientSetLogger(nullptr);
    // Blank settings replace whatever the random calls left, so that later tests in the same
    // process do not inherit a proxy or tunnel address.
    const ZELNetworkProxyConfig none{ZELNetworkProxyNone, "", 0, "", ""};
    ZELClientSetNetworkProxyCfg(&none);
    ZELClientSetTunnelParams("");
    ZELClientSetTunnelServerIP("");
}

}  // namespace
