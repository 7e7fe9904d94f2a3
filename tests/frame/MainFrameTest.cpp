/*
 * Tests the frame's paired steps directly on a service of its own, without the exported calls:
 * prepare and unprepare, initialize and uninitialize, start and stop. Each step may be repeated or
 * undone without having been done, and the log lines show how often the real work ran. The last
 * test uses the exported calls, as GetIoService depends on the process-wide set-up.
 */
#include "frame/MainFrame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log/HostLog.h"
#include "log/QMException.h"
#include "service/MainService.h"
#include "support/RecordingLogger.h"
#include "zelclient.h"

namespace {

using zel::MainFrame;
using zel::MainService;
using zeltest::RecordingLogger;

class MainFrameTest : public ::testing::Test {
protected:
    void SetUp() override { zel::SetHostLogger(&logger); }
    void TearDown() override {
        // Undone in the reverse order of set-up; both calls are harmless where a test has already
        // made them.
        frame.uninitialize();
        frame.unprepare();
        zel::SetHostLogger(nullptr);
    }
    RecordingLogger logger;
    // Declared before the frame that refers to it, so it is built first and destroyed last.
    MainService service;
    MainFrame frame{service};
};

TEST_F(MainFrameTest, EachStepRunsOnce) {
    EXPECT_TRUE(frame.prepare());
    EXPECT_TRUE(frame.prepare());
    EXPECT_TRUE(frame.initialize());
    EXPECT_TRUE(frame.initialize());
    EXPECT_TRUE(logger.WaitFor("MainService::WorkThread start run."));
    EXPECT_EQ(logger.Count("MainService::WorkThread start run."), 1u);  // one worker thread
    EXPECT_EQ(logger.Count("MainFrame::prepare in"), 2u);
    EXPECT_EQ(logger.Count("MainFrame::initialize out"), 2u);
    EXPECT_EQ(frame.Client().ProxyServerPort(), 443);
}

// prepare alone doesn't count as started, so the first stop resets nothing; of the two stops after
// start, only the first resets.
TEST_F(MainFrameTest, StopResetsOnlyAfterStart) {
    ASSERT_TRUE(frame.prepare());
    logger.WaitFor("MainService::WorkThread start run.");
    frame.stop();
    EXPECT_EQ(logger.Count("MainService::Reset in"), 0u);
    EXPECT_TRUE(frame.start());
    frame.stop();
    frame.stop();
    EXPECT_EQ(logger.Count("MainService::Reset in"), 1u);
    EXPECT_EQ(logger.Count("MainService::Reset out"), 1u);
}

TEST_F(MainFrameTest, UndoingTwiceOrWithoutDoingIsHarmless) {
    frame.uninitialize();
    frame.unprepare();
    ASSERT_TRUE(frame.prepare());
    ASSERT_TRUE(frame.initialize());
    frame.uninitialize();
    frame.uninitialize();
    frame.unprepare();
    frame.unprepare();
    EXPECT_EQ(logger.CountContaining("join time out"), 0u);
    // The worker has ended: work handed to the loop now runs right here.
    std::thread::id ranOn;
    service.RunInLoop([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(GetIoServiceTest, OnlyWhileSetUp) {
    EXPECT_THROW(zel::GetIoService(), zel::QMException);
    ASSERT_TRUE(ZELClientInit(nullptr));
    std::atomic<bool> ran{false};
    zel::GetIoService().post([&] { ran = true; });
    // The posted work runs on the worker thread, hence the atomic flag and a limit of five seconds
    // instead of an endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran.load());
    ZELClientClean();
    EXPECT_THROW(zel::GetIoService(), zel::QMException);
}

}  // namespace
