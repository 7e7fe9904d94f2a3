/*
 * Checks ZELClient's traffic windows, start and stop, and local-received flag against a running
 * MainService worker thread. Traffic is added and windows are ended on that thread, through
 * RunInLoop or a post, and results are read from the client or from the lines RecordingLogger
 * caught. Tests that need the real window timer shorten its wait through TimeSeam.
 */
#include "service/proxy/ZELClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "log/HostLog.h"
#include "platform/TimeSeam.h"
#include "service/MainService.h"
#include "support/RecordingLogger.h"

namespace {

using zel::MainService;
using zel::TimeSeam;
using zel::ZELClient;
using zeltest::RecordingLogger;

TEST(ZELClientRateTest, WindowKbps) {
    struct Case {
        uint32_t bytes;
        uint32_t kbps;
    };
    // A window is 15 s and a kbit 1024 bits, so one kbps takes 15 * 1024 / 8 = 1920 bytes, rounded
    // down: 616000 / 1920 = 320.8 gives 320.
    const Case cases[] = {
        {0, 0}, {1919, 0}, {1920, 1}, {600000, 312}, {616000, 320}, {616500, 321},
        // 32-bit arithmetic would wrap: 0xFFFFFFFF * 8 does not fit.
        {0xFFFFFFFFu, 2236962}, {0x20000000u, 279620},
    };
    for (const Case& c : cases) EXPECT_EQ(ZELClient::WindowKbps(c.bytes), c.kbps) << c.bytes;
}

class ZELClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        zel::SetHostLogger(&logger);
        service.start();
        logger.WaitFor("MainService::WorkThread start run.");
        // The start line is waited for and then dropped, so tests count lines from zero.
        logger.Clear();
    }
    void TearDown() override {
        // Stopped while the logger is still installed, since the worker thread may log until then.
        service.stop();
        zel::SetHostLogger(nullptr);
        TimeSeam::Reset();
    }
    // Runs an end of window on the worker thread with the given traffic.
    void Window(ZELClient& client, uint32_t sent, uint32_t received) {
        service.RunInLoop([&] {
            client.AddSendBytes(sent);
            client.AddRecvBytes(received);
            client.OnTrafficTimer(boost::system::error_code());
        });
    }
    RecordingLogger logger;
    MainService service;
};

TEST_F(ZELClientTest, ProxyServerPortIs443OnlyAfterStart) {
    ZELClient client(service);
    EXPECT_EQ(client.ProxyServerPort(), 0);
    EXPECT_TRUE(client.start());
    EXPECT_EQ(client.ProxyServerPort(), 443);
    client.stop();
}

TEST_F(ZELClientTest, TotalLineOnlyAbove320) {
    ZELClient client(service);
    Window(client, 616000, 0);
    EXPECT_EQ(logger.CountContaining("proxy total traffic"), 0u);
    uint32_t sendKbps = 0;
    service.RunInLoop([&] { sendKbps = client.TotalSendKbps(); });
    EXPECT_EQ(sendKbps, 320u);

    Window(client, 0, 616500);
    ASSERT_EQ(logger.Lines().size(), 1u);
    EXPECT_EQ(logger.Lines()[0].level, 2);
    EXPECT_EQ(logger.Lines()[0].text, "proxy total traffic send: 0 kbps, recv: 321 kbps");

    // Each window starts from zero.
    Window(client, 0, 0);
    // Starts at 1 so the expected 0 can only come from the call.
    uint32_t recvKbps = 1;
    service.RunInLoop([&] { recvKbps = client.TotalRecvKbps(); });
    EXPECT_EQ(recvKbps, 0u);
    EXPECT_EQ(logger.Lines().size(), 1u);
}

TEST_F(ZELClientTest, CancelledWaitIsNotAWindow) {
    ZELClient client(service);
    service.RunInLoop([&] {
        // 700000 bytes make 364 kbps, above the 320 limit, so only the error code can keep the
        // line away.
        client.AddSendBytes(700000);
        client.OnTrafficTimer(boost::asio::error::operation_aborted);
    });
    EXPECT_EQ(logger.CountContaining("proxy total traffic"), 0u);
}

TEST_F(ZELClientTest, TimerReportsEveryWindowUntilStopped) {
    TimeSeam::SetSpeed(1000);  // 15 s windows in 15 ms
    ZELClient client(service);
    client.start();
    service.GetIoService().post([&] { client.AddSendBytes(700000); });
    EXPECT_TRUE(logger.WaitFor("proxy total traffic send: 364 kbps, recv: 0 kbps"));
    client.stop();
    // Again 364 kbps, so a timer that outlived stop() would add a second line; windows without
    // traffic write none.
    service.GetIoService().post([&] { client.AddSendBytes(700000); });
    // Several windows' worth of time: a timer still running would report.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(logger.CountContaining("proxy total traffic"), 1u);
}

TEST_F(ZELClientTest, DestroyedWhileTimerArmedLeavesNoLateHandler) {
    TimeSeam::SetSpeed(1000);
    for (int i = 0; i < 20; ++i) {
        // No stop() here: the destructor alone must deal with a timer whose 15 ms window is
        // normally still open after 0 to 2 ms.
        ZELClient client(service);
        client.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
    }
    // The loop keeps running after the managers went; under the sanitizers a
    // handler reaching one of them would be reported here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> ran{false};
    service.GetIoService().post([&] { ran = true; });
    // Queued behind the post above, so once it returns the flag must be set.
    service.RunInLoop([] {});
    EXPECT_TRUE(ran.load());
}

TEST_F(ZELClientTest, LocalReceivedLogsOncePerClear) {
    ZELClient client(service);
    EXPECT_EQ(client.LocalReceived(), 0);
    client.NoteLocalReceived();
    client.NoteLocalReceived();
    // Two notes still read as 1: this is a flag, and only the note that raises it logs.
    EXPECT_EQ(client.LocalReceived(), 1);
    client.ClearLocalReceived();
    EXPECT_EQ(client.LocalReceived(), 0);
    client.NoteLocalReceived();
    EXPECT_EQ(logger.Count("zelproxy local packet received."), 2u);
    EXPECT_EQ(logger.Lines().size(), 2u);
}

}  // namespace
