/*
 * Drives the exported calls through a client's life, from before set-up through Init, Start, Stop
 * and Clean and back to Init, and checks return values, state queries and log lines at each stage.
 * Init builds a frame whose service runs a worker thread, Start and Stop switch the running state,
 * and Clean takes the frame down so that the forwarding calls answer with neutral values again.
 * The frame is shared by the whole process, so the fixture cleans it after each test. The worker
 * logs from its own thread, so exact comparisons of lines have to allow for its announcement.
 */
#include "zelclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "ZelVersion.h"
#include "frame/MainFrame.h"
#include "frame/ProcessState.h"
#include "support/RecordingLogger.h"
#include "support/SecretRegistry.h"

namespace {

using zeltest::RecordingLogger;

// Written by the worker, so its place among the other lines isn't fixed. Tests filter it out
// before comparing an order, or wait for it when they need proof that a worker exists.
constexpr const char* kWorkerStart = "MainService::WorkThread start run.";

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override { ZELClientSetLogger(&logger); }
    // Clean comes first, while the logger is still installed, so the frame is gone before the
    // logger member is destroyed. The proxy record can be set without a frame, so it is put back
    // separately.
    void TearDown() override {
        ZELClientClean();
        ZELClientSetLogger(nullptr);
        const ZELNetworkProxyConfig none{ZELNetworkProxyNone, "", 0, "", ""};
        ZELClientSetNetworkProxyCfg(&none);
    }
    // The lines written on the calling thread (the worker's announcement
    // comes at a time of its own).
    std::vector<std::string> HostThreadTexts() const {
        std::vector<std::string> texts = logger.Texts();
        // remove shifts the kept lines forward in their order, and erase then cuts off the
        // leftover tail.
        texts.erase(std::remove(texts.begin(), texts.end(), kWorkerStart), texts.end());
        return texts;
    }
    RecordingLogger logger;
};

// Ends just before the build date and time, which change from build to build and are checked by
// pattern instead.
std::string ExpectedVersionPrefix() {
    // Adding 0 keeps the last argument valid even where ZEL_VERSION_TWEAK is defined as nothing:
    // it then reads as + 0 and prints 0.
    return "version: ZELClient " + std::to_string(ZEL_VERSION_MAJOR) + "." + std::to_string(ZEL_VERSION_MINOR) + "." +
           std::to_string(ZEL_VERSION_PATCH) + "." + std::to_string(ZEL_VERSION_TWEAK + 0) + " Release, for Linux, ";
}

// Start doesn't set the client up by itself: it returns false, writes one line of level 2 between
// its traces and leaves the state stopped.
TEST_F(LifecycleTest, StartBeforeInitRefuses) {
    EXPECT_FALSE(ZELClientStart());
    EXPECT_FALSE(ZELClientRunning());
    EXPECT_EQ(ZELClientIsStopped(), 1);
    const std::vector<RecordingLogger::Line> lines = logger.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "ZELClientStart in");
    EXPECT_EQ(lines[1].text, "ZELClientInit must be called before ZELClientStart.");
    EXPECT_EQ(lines[1].level, 2);
    EXPECT_EQ(lines[2].text, "ZELClientStart out");
}

// Without a frame there is nothing to reset or take down, so no MainService or MainFrame line may
// appear between the traces.
TEST_F(LifecycleTest, StopAndCleanBeforeInitWriteOnlyTraces) {
    ZELClientStop();
    ZELClientClean();
    EXPECT_EQ(logger.Texts(),
              (std::vector<std::string>{"ZELClientStop in", "ZELClientStop out", "ZELClientClean in", "ZELClientClean out"}));
}

TEST_F(LifecycleTest, FirstInitLinesInOrder) {
    // SetUp installed the logger; removing it shows that Init installs the one it is given. The
    // entry trace is written before that and is lost, which leaves six lines where a logger
    // already in place would catch seven.
    ZELClientSetLogger(nullptr);
    ASSERT_TRUE(ZELClientInit(&logger));  // entry line went to no logger
    const std::vector<std::string> texts = HostThreadTexts();
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0].rfind(ExpectedVersionPrefix(), 0), 0u) << texts[0];
    // The day may be padded with a space, as the compiler's date macro does it: the fifth of a
    // month has two spaces before the 5, which the class of space, 1, 2 and 3 allows.
    EXPECT_TRUE(std::regex_match(texts[0], std::regex(R"(.* Release, for Linux, Built on [A-Z][a-z]{2} [ 123]\d \d{4},  \d\d:\d\d:\d\d)")))
        << texts[0];
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()),
              (std::vector<std::string>{"MainFrame::prepare in", "MainFrame::prepare out", "MainFrame::initialize in",
                                        "MainFrame::initialize out", "ZELClientInit out"}));
    // Waited for separately, because the worker may start before or after Init returns.
    EXPECT_TRUE(logger.WaitFor(kWorkerStart));
    EXPECT_EQ(ZELClientGetProxyServerPort(), 443);
}

// A repeated Init builds nothing, so the prepare and initialize traces are missing. The null
// argument leaves the installed logger in place, or the three lines couldn't be caught. Unlike the
// first Init, it doesn't set the proxy type back to none.
TEST_F(LifecycleTest, SecondInitOnlyLogsVersionAndKeepsProxyType) {
    ASSERT_TRUE(ZELClientInit(&logger));
    const ZELNetworkProxyConfig http{ZELNetworkProxyHttp, "10.1.1.1", 3128, "u", zeltest::kTestProxyPassword};
    ZELClientSetNetworkProxyCfg(&http);
    logger.Clear();
    EXPECT_TRUE(ZELClientInit(nullptr));
    const std::vector<std::string> texts = logger.Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "ZELClientInit in");
    EXPECT_EQ(texts[1].rfind(ExpectedVersionPrefix(), 0), 0u);
    EXPECT_EQ(texts[2], "ZELClientInit out");
    EXPECT_EQ(ZELClientGetCurrentNetworkProxyType(), ZELNetworkProxyHttp);
}

// Init succeeds with no logger at all, and one installed later receives the lines from then on;
// earlier lines aren't replayed.
TEST_F(LifecycleTest, NullLoggerWithNoneInstalledIsSilentUntilSet) {
    ZELClientSetLogger(nullptr);
    ASSERT_TRUE(ZELClientInit(nullptr));
    EXPECT_TRUE(logger.Lines().empty());
    ZELClientSetLogger(&logger);
    ZELClientStop();
    EXPECT_EQ(logger.Texts().front(), "ZELClientStop in");
}

// The first Init sets just the type back to none and keeps address, port, user and password. A
// host that wants a proxy therefore has to set it after Init, as the test of the second Init does.
TEST_F(LifecycleTest, ProxyTypeSetBeforeFirstInitReadsZeroAfterIt) {
    const ZELNetworkProxyConfig http{ZELNetworkProxyHttp, "10.1.1.1", 3128, "user", zeltest::kTestProxyPassword};
    ZELClientSetNetworkProxyCfg(&http);
    ASSERT_TRUE(ZELClientInit(&logger));
    const ZELNetworkProxyConfig& stored = ZELClientGetNetworkProxyCfg();
    EXPECT_EQ(stored.type, ZELNetworkProxyNone);
    EXPECT_EQ(ZELClientGetCurrentNetworkProxyType(), ZELNetworkProxyNone);
    EXPECT_EQ(stored.servIP, "10.1.1.1");
    EXPECT_EQ(stored.servPort, 3128);
    EXPECT_EQ(stored.userName, "user");
    EXPECT_EQ(stored.password, zeltest::kTestProxyPassword);
}

TEST_F(LifecycleTest, StartStopCycle) {
    ASSERT_TRUE(ZELClientInit(&logger));
    ASSERT_TRUE(ZELClientStart());
    EXPECT_TRUE(ZELClientRunning());
    EXPECT_EQ(ZELClientIsStopped(), 0);
    logger.Clear();
    ZELClientStop();
    // The reset runs inside Stop on the calling thread, so its traces lie between those of Stop.
    // The worker's line is filtered out since it may arrive only now, after the clear.
    EXPECT_EQ(HostThreadTexts(), (std::vector<std::string>{"ZELClientStop in", "MainService::Reset in",
                                                           "MainService::Reset out", "ZELClientStop out"}));
    EXPECT_FALSE(ZELClientRunning());
    EXPECT_EQ(ZELClientIsStopped(), 1);
    // Still set up: the manager answers and Start may come again.
    EXPECT_EQ(ZELClientGetProxyServerPort(), 443);
    EXPECT_TRUE(ZELClientStart());
    EXPECT_TRUE(ZELClientRunning());
    // A second stop in a row has no started frame to reset.
    ZELClientStop();
    logger.Clear();
    ZELClientStop();
    EXPECT_EQ(logger.Texts(), (std::vector<std::string>{"ZELClientStop in", "ZELClientStop out"}));
}

// Clean is called on a started client without a Stop before it, so it has to end the running state
// as well.
TEST_F(LifecycleTest, CleanReturnsToBeforeSetUp) {
    ASSERT_TRUE(ZELClientInit(&logger));
    ASSERT_TRUE(ZELClientStart());
    // The flag is raised on the frame itself, inside WithFrame, because the exported calls used
    // here can only read and clear it.
    zel::ProcessState::Instance().WithFrame([](zel::MainFrame& frame) { frame.Client().NoteLocalReceived(); });
    EXPECT_EQ(ZELClientIsLocalReceived(), 1);
    logger.Clear();
    ZELClientClean();
    EXPECT_EQ(logger.Texts(), (std::vector<std::string>{"ZELClientClean in", "ZELClientClean out"}));
    EXPECT_FALSE(ZELClientRunning());
    EXPECT_EQ(ZELClientIsStopped(), 1);
    // 0 is the answer without a frame; the same call gives 443 while one is set up.
    EXPECT_EQ(ZELClientGetProxyServerPort(), 0);
    EXPECT_EQ(ZELClientIsLocalReceived(), 0);
    sockaddr_storage destination{}, local{};
    logger.Clear();
    EXPECT_FALSE(ZELClientInitProxyChannel(destination, local, ZELProxyChannelDirect));
    EXPECT_EQ(logger.Texts(), std::vector<std::string>{"ZELClientInitProxyChannel invoked before ZELClientInit."});
    // A new set-up builds a new service (its worker announces itself again).
    logger.Clear();
    // With a null argument the logger installed earlier stays in use, so it catches the new
    // worker's announcement and the single prepare trace.
    ASSERT_TRUE(ZELClientInit(nullptr));
    EXPECT_TRUE(logger.WaitFor(kWorkerStart));
    EXPECT_EQ(logger.Count("MainFrame::prepare in"), 1u);
    EXPECT_EQ(ZELClientGetProxyServerPort(), 443);
}

// The flag stays raised after being read and falls only through the clear call. Two notes with a
// clear between them give two log lines.
TEST_F(LifecycleTest, LocalReceivedFlagThroughExports) {
    ASSERT_TRUE(ZELClientInit(&logger));
    EXPECT_EQ(ZELClientIsLocalReceived(), 0);
    zel::ProcessState::Instance().WithFrame([](zel::MainFrame& frame) { frame.Client().NoteLocalReceived(); });
    EXPECT_EQ(ZELClientIsLocalReceived(), 1);
    ZELClientLocalReceiveClear();
    EXPECT_EQ(ZELClientIsLocalReceived(), 0);
    zel::ProcessState::Instance().WithFrame([](zel::MainFrame& frame) { frame.Client().NoteLocalReceived(); });
    EXPECT_EQ(logger.Count("zelproxy local packet received."), 2u);
}

TEST_F(LifecycleTest, ForwardingExportsBeforeSetUp) {
    sockaddr_storage destination{}, local{};
    destination.ss_family = AF_INET;
    // A marker value: finding it again after the refused call shows that the output address wasn't
    // touched.
    local.ss_family = 77;
    EXPECT_FALSE(ZELClientInitProxyChannel(destination, local, ZELProxyChannelIce));
    EXPECT_EQ(local.ss_family, 77);
    ZELClientResetTcpToAccess("10.0.0.1", 80);
    EXPECT_EQ(ZELClientGetProxyServerPort(), 0);
    EXPECT_EQ(ZELClientGetPublicIP("10.0.0.1", 80, "127.0.0.1", 5000), "");
    EXPECT_EQ(ZELClientIsLocalReceived(), 0);
    ZELClientLocalReceiveClear();
    EXPECT_EQ(ZELClientGetDetectSessionNum(), 0u);
    const std::vector<RecordingLogger::Line> lines = logger.Lines();
    // Of the calls above, just the channel and the reset complain, with level 2; the others return
    // 0 or an empty text silently.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "ZELClientInitProxyChannel invoked before ZELClientInit.");
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[1].text, "ZELClientResetTcpToAccess invoked before ZELClientInit.");
    EXPECT_EQ(lines[1].level, 2);
}

// The two remainders mix the paths in a pattern that repeats after six rounds: round 0 starts and
// stops, 1 does neither, 2 starts and goes straight to Clean, and 3 stops without having started.
TEST_F(LifecycleTest, CleanInitCycles) {
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(ZELClientInit(&logger)) << i;
        EXPECT_EQ(ZELClientGetProxyServerPort(), 443) << i;
        if (i % 2 == 0) {
            EXPECT_TRUE(ZELClientStart());
        }
        if (i % 3 == 0) ZELClientStop();
        ZELClientClean();
        EXPECT_EQ(ZELClientGetProxyServerPort(), 0) << i;
        EXPECT_FALSE(ZELClientRunning());
    }
    // No round may leave a line about a join that timed out, so the worker has to end in time at
    // each Clean.
    EXPECT_EQ(logger.CountContaining("join time out"), 0u);
    EXPECT_EQ(logger.CountContaining("captured"), 0u);
}

TEST_F(LifecycleTest, CallbackPointerInstalledAnyTime) {
    struct Callback : ZELCQMClientCallback {
        std::string GetLocalBindIP() override { return ""; }
        void OnSendBytes(unsigned int) override {}
        void OnRecvBytes(unsigned int) override {}
        std::string GetInitExtraData() override { return ""; }
    } callback;
    // Returns the callback in use, or null: the function passed to WithClientCallback receives a
    // reference, so it can run only when one is installed, and otherwise seen keeps its null.
    const auto installed = [] {
        ZELCQMClientCallback* seen = nullptr;
        zel::WithClientCallback([&seen](ZELCQMClientCallback& callback) { seen = &callback; });
        return seen;
    };
    ZELClientSetQMClientCallback(&callback);
    EXPECT_EQ(installed(), &callback);
    ASSERT_TRUE(ZELClientInit(&logger));
    // Taken out before the test returns, because the callback object is local and its address
    // would dangle afterwards.
    ZELClientSetQMClientCallback(nullptr);
    EXPECT_EQ(installed(), nullptr);
}

}  // namespace
