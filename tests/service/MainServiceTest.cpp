/*
 * Tests MainService's worker loop: start and stop, posted handlers, exceptions, Reset and
 * RunInLoop. Each test gets its own service and a recording logger installed as the host logger,
 * and log lines serve as evidence of what the worker did. Handlers run on the worker thread, so
 * tests pass results back through atomics and wait with a time limit, or rely on RunInLoop to wait
 * for them. The idle test also reads the worker's state and switch counts from /proc.
 */
#include "service/MainService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "log/HostLog.h"
#include "log/QMException.h"
#include "platform/TimeSeam.h"
#include "support/RecordingLogger.h"

namespace {

using zel::MainService;
using zel::TimeSeam;
using zeltest::RecordingLogger;

// Only an upper bound: a wait ends about a millisecond after its flag is set, so a generous limit
// does not slow passing tests.
constexpr int kWaitMs = 5000;

// Bounded wait for a flag set on another thread.
bool WaitUntil(const std::atomic<bool>& flag, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Loaded once more, so a flag set just as the deadline passed still counts.
    return flag.load();
}

class MainServiceTest : public ::testing::Test {
protected:
    void SetUp() override { zel::SetHostLogger(&logger); }
    void TearDown() override {
        // The service stops while the logger is still installed, so its last lines are recorded.
        // Some tests have already called stop() or never started the service, so this call must
        // work in those states too.
        service.stop();
        zel::SetHostLogger(nullptr);
        // Undoes SetSpeed, which would otherwise carry over into later tests.
        TimeSeam::Reset();
    }
    // Queues the handler and returns without waiting, so whatever it captures by reference must
    // live until it has run.
    void Post(std::function<void()> handler) { service.GetIoService().post(std::move(handler)); }

    RecordingLogger logger;
    MainService service;
};

TEST_F(MainServiceTest, WorkerAnnouncesItself) {
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(logger.WaitFor("MainService::WorkThread start run."));
    EXPECT_EQ(logger.Lines().at(0).level, 1);
}

TEST_F(MainServiceTest, HandlerPostedToIdleLoopRuns) {
    ASSERT_TRUE(service.start());
    // Long enough for the loop to have found nothing and gone idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::atomic<bool> ran{false};
    Post([&] { ran = true; });
    EXPECT_TRUE(WaitUntil(ran));
}

// Voluntary context switches of one thread of this process so far.
long VoluntarySwitches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matching at position 0 leaves out the nonvoluntary_ctxt_switches line, which contains
        // the same words further in.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

// Scheduler state letter of one thread of this process ('S': asleep in a wait).
char ThreadState(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the command name in parentheses, and that name may itself contain ')',
    // hence the search from the end. In "12 (a) b) S 1" the last ')' is at index 8 and the state
    // at index 10.
    const std::string::size_type commEnd = text.rfind(')');
    return commEnd == std::string::npos || commEnd + 2 >= text.size() ? '?' : text[commEnd + 2];
}

// Waits (bounded) until the thread sleeps and its voluntary switch count holds
// still over a few samples; returns that count, or -1 if it never settled.
long SettledSwitches(long tid) {
    constexpr int kMaxSamples = 300;
    constexpr int kStableSamples = 3;
    constexpr auto kSampleGap = std::chrono::milliseconds(10);
    long last = -1;
    int stable = 0;
    for (int sample = 0; sample < kMaxSamples; ++sample) {
        const long now = VoluntarySwitches(tid);
        // Asleep with readings 7, 7, 7, 7, stable goes 0, 1, 2, 3 and the fourth sample returns 7.
        // A changed count or a thread that is not asleep starts over, and now >= 0 keeps two
        // failed reads of -1 from passing as a match.
        stable = ThreadState(tid) == 'S' && now >= 0 && now == last ? stable + 1 : 0;
        if (stable >= kStableSamples) return now;
        last = now;
        std::this_thread::sleep_for(kSampleGap);
    }
    return -1;
}

// With no timer armed and nothing posted the worker sleeps in the kernel
// until there is work: it does not wake up to look.
TEST_F(MainServiceTest, IdleWorkerDoesNotWake) {
    ASSERT_TRUE(service.start());
    std::atomic<long> tid{0};
    std::atomic<bool> ran{false};
    Post([&] {
        // /proc lists threads by kernel id, which the worker has to ask for itself. It is stored
        // before ran, so a waiter that sees ran also sees the id.
        tid = static_cast<long>(::syscall(SYS_gettid));
        ran = true;
    });
    ASSERT_TRUE(WaitUntil(ran));
    const long before = SettledSwitches(tid);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    // An unchanged count means the worker did not wake and go back to sleep at any point in the
    // pause; a polling loop would have raised it.
    EXPECT_EQ(VoluntarySwitches(tid), before);
    // And posted work still wakes it at once.
    std::atomic<bool> again{false};
    Post([&] { again = true; });
    EXPECT_TRUE(WaitUntil(again));
}

TEST_F(MainServiceTest, ThrowingHandlersCostOnlyThemselves) {
    ASSERT_TRUE(service.start());
    // system_error derives from std::runtime_error, so the expected boost line also shows that it
    // is not reported as a plain stl exception.
    const boost::system::system_error system(boost::system::error_code(5, boost::system::generic_category()), "io");
    std::atomic<bool> lastRan{false};
    Post([] { throw zel::QMException("bad packet", -1); });
    Post([] { throw std::runtime_error("boom"); });
    Post([system] { throw system; });
    Post([] { throw 42; });
    // Queued behind the four throwing handlers: its running shows that the loop survived them, and
    // by then their log lines are complete.
    Post([&] { lastRan = true; });
    ASSERT_TRUE(WaitUntil(lastRan));
    const std::vector<RecordingLogger::Line> lines = logger.Lines();
    std::vector<std::pair<int, std::string>> caught;
    for (const RecordingLogger::Line& line : lines)
        if (line.text != "MainService::WorkThread start run.") caught.emplace_back(line.level, line.text);
    // Order and level count as well as text. The boost line takes its ending from what(), since
    // that wording comes from the library.
    const std::vector<std::pair<int, std::string>> expected = {
        {3, "[MainService::WorkThread]QMException captured: bad packet(-1)"},
        {3, "[MainService::WorkThread]stl exception captured: boom"},
        {2, std::string("boost exception captured(5): ") + system.what()},
        {2, "unknown exception captured"},
    };
    EXPECT_EQ(caught, expected);
}

TEST_F(MainServiceTest, StopWhileIdleEndsWithoutTimeOut) {
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(logger.WaitFor("start run."));
    // Gives the worker time to go idle after its start line, so that stop() has to wake a sleeping
    // loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service.stop();
    EXPECT_EQ(logger.CountContaining("join time out"), 0u);
    // The worker is gone: RunInLoop now runs work on the calling thread.
    std::thread::id ranOn;
    service.RunInLoop([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(MainServiceTest, HandlersPostedAroundResetStillRun) {
    ASSERT_TRUE(service.start());
    std::atomic<bool> release{false}, before{false}, after{false};
    // Occupies the worker, so `before` is still queued when Reset() is called and `after` joins
    // the queue before either can run.
    Post([&] { WaitUntil(release); });
    Post([&] { before = true; });
    service.Reset();
    Post([&] { after = true; });
    // Must come before the waits, since neither handler gets its turn while the first one holds
    // the worker.
    release = true;
    EXPECT_TRUE(WaitUntil(before));
    EXPECT_TRUE(WaitUntil(after));
    EXPECT_EQ(logger.Count("MainService::Reset in"), 1u);
    EXPECT_EQ(logger.Count("MainService::Reset out"), 1u);
}

TEST_F(MainServiceTest, ResetOfIdleLoopKeepsItPolling) {
    ASSERT_TRUE(service.start());
    // Repeated so that a loop which survives one Reset() but not the next is caught; the round
    // number is printed on failure.
    for (int i = 0; i < 3; ++i) {
        service.Reset();
        std::atomic<bool> ran{false};
        Post([&] { ran = true; });
        EXPECT_TRUE(WaitUntil(ran)) << i;
    }
}

TEST_F(MainServiceTest, JoinTimeOutWarnsThenWaitsForRunningHandler) {
    TimeSeam::SetSpeed(20);  // one second of deadline in 50 ms
    ASSERT_TRUE(service.start());
    std::atomic<bool> entered{false}, release{false}, handlerDone{false}, stopped{false};
    Post([&] {
        entered = true;
        // WaitUntil reads the real clock, which the speed-up does not touch. The longer limit
        // keeps the handler running well past the shortened join deadline.
        WaitUntil(release, 20000);
        handlerDone = true;
    });
    ASSERT_TRUE(WaitUntil(entered));
    // stop() blocks until the handler ends, so it needs its own thread while this one watches the
    // log and then releases the handler.
    std::thread stopper([&] {
        service.stop();
        stopped = true;
    });
    EXPECT_TRUE(logger.WaitFor("MainService thread join time out."));
    EXPECT_FALSE(stopped.load());  // still waiting for the handler
    release = true;
    stopper.join();
    // stop() has returned by now, so a finished handler shows that it kept waiting after the
    // warning.
    EXPECT_TRUE(handlerDone.load());
    EXPECT_EQ(logger.Count("MainService thread join time out."), 1u);
}

TEST_F(MainServiceTest, RunInLoopRunsOnWorkerAndWaits) {
    ASSERT_TRUE(service.start());
    std::thread::id worker;
    std::atomic<bool> got{false};
    Post([&] {
        worker = std::this_thread::get_id();
        got = true;
    });
    ASSERT_TRUE(WaitUntil(got));
    std::thread::id ranOn;
    // Plain variables, not atomics: the checks below rely on RunInLoop returning only after the
    // work is done.
    bool nestedRan = false;
    service.RunInLoop([&] {
        ranOn = std::this_thread::get_id();
        // From the worker itself it runs at once instead of waiting on itself.
        service.RunInLoop([&] { nestedRan = true; });
    });
    EXPECT_EQ(ranOn, worker);
    EXPECT_TRUE(nestedRan);
}

TEST_F(MainServiceTest, RunInLoopWithoutWorkerRunsHere) {
    // The service was never started here, so the work has to run on the calling thread instead of
    // waiting for a worker.
    std::thread::id ranOn;
    service.RunInLoop([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(MainServiceTest, StopBeforeStartIsHarmless) {
    service.stop();
    // With no worker to join, stop() must log nothing, not even a time-out warning.
    EXPECT_TRUE(logger.Lines().empty());
}

}  // namespace
