// Every export called from inside the host's logger and from inside each
// method of the host's callback, on the thread the library called it on:
// each returns at once, refusing (and changing nothing) where it would wait
// or log, and answering as usual where it does neither.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel/ChannelHarness.h"
#include "support/LoopbackClient.h"
#include "zelclient.h"

namespace zeltest {
namespace {

constexpr int kHostCallTimeoutMs = 10000;
constexpr uint16_t kDestPort = 7001;
constexpr const char* kDestIp = "127.0.0.2";
// Exports that return nothing give this text, so coming back at all is a result that can be
// compared like the others.
constexpr const char* kReturned = "returned";

// The two logger cases differ in the line that starts the table: a reset line logged during
// ZELClientStop, or the line for a packet received on the channel. The other four start it from
// the callback method they name.
enum class Inside { kLoggerUnderLock, kLoggerOnWorker, kGetLocalBindIP, kGetInitExtraData, kOnSendBytes, kOnRecvBytes };

// The names end up in the generated test names, where GoogleTest takes only letters, digits and
// underscores and no duplicates. A new enumerator needs a case of its own here, since "?" would
// not be accepted.
const char* Name(Inside inside) {
    switch (inside) {
        case Inside::kLoggerUnderLock: return "LoggerUnderTheGlobalLock";
        case Inside::kLoggerOnWorker: return "LoggerOnTheWorker";
        case Inside::kGetLocalBindIP: return "GetLocalBindIP";
        case Inside::kGetInitExtraData: return "GetInitExtraData";
        case Inside::kOnSendBytes: return "OnSendBytes";
        case Inside::kOnRecvBytes: return "OnRecvBytes";
    }
    return "?";
}

// GoogleTest finds this by argument-dependent lookup and prints the name of the parameter instead
// of its raw value.
void PrintTo(Inside inside, std::ostream* out) { *out << Name(inside); }

std::string B(bool value) { return value ? "true" : "false"; }

// Each result is turned into text, so exports with different return types fit one table and one
// comparison.
struct ExportCall {
    const char* name;
    std::function<std::string()> call;
    // What it returns from inside host code; null: the same as from outside.
    const char* refused;
};

// What the refusing calls would change if they ran.
struct Settings {
    bool running;
    std::string proxy;
    std::string serverIp;
    unsigned serverPort;
    unsigned udtPort;
    unsigned proxyServerPort;

    // The proxy getter returns a reference, so its fields are copied into a string at once; a
    // snapshot that kept the reference could follow later changes and compare equal to them. User
    // name and password are not part of the snapshot.
    static Settings Now() {
        const ZELNetworkProxyConfig& proxy = ZELClientGetNetworkProxyCfg();
        return {ZELClientRunning(),
                std::to_string(proxy.type) + " " + proxy.servIP + ":" + std::to_string(proxy.servPort),
                ZELClientGetTunnelServerIP(),
                ZELClientGetTunnelServerPort(),
                ZELClientGetTunnelUdtPort(),
                ZELClientGetProxyServerPort()};
    }
    bool operator==(const Settings& o) const {
        return running == o.running && proxy == o.proxy && serverIp == o.serverIp && serverPort == o.serverPort &&
               udtPort == o.udtPort && proxyServerPort == o.proxyServerPort;
    }
};

// Runs the table once, on whichever thread first calls Run while armed.
class Reentry {
public:
    // The table is stored before the flag is set: the atomic store publishes it to whichever
    // thread takes the flag in Run. done_ is not cleared here, so one object serves one run.
    void Arm(std::vector<ExportCall> calls) {
        calls_ = std::move(calls);
        armed_ = true;
    }
    void Run() {
        // The exchange lets one caller through. It also ends the recursion: an export in the table
        // may log or call the callback again, which comes back here on the same thread and has to
        // return at once.
        if (!armed_.exchange(false)) return;
        // Kept apart from done_, so that after a timeout the test can tell a call that hangs from
        // host code that was never reached.
        started_ = true;
        std::vector<std::string> results;
        for (const ExportCall& call : calls_) {
            // Set before the call, so that the name of a call that never returns can still be read
            // from the test thread.
            current_ = call.name;
            results.push_back(call.call());
        }
        // Taken only after the last call has returned. Held during the calls, it would keep Wait
        // from giving up when one of them hangs.
        std::lock_guard<std::mutex> lock(mutex_);
        results_ = std::move(results);
        done_ = true;
        changed_.notify_all();
    }
    // The results, or empty when the calls did not all return in time.
    std::vector<std::string> Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers a run that finished before the wait began. The limit of 10000 ms is
        // for the whole table and the way to it, not for each call. After a timeout results_ is
        // still empty, because Run fills it and sets done_ under the same lock.
        changed_.wait_for(lock, std::chrono::milliseconds(kHostCallTimeoutMs), [this] { return done_; });
        return results_;
    }
    bool Started() const { return started_.load(); }
    const char* Current() const { return current_.load(); }

private:
    std::vector<ExportCall> calls_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> started_{false};
    std::atomic<const char*> current_{"(none)"};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::vector<std::string> results_;
};

class ReentryCallback : public ZELCQMClientCallback {
public:
    ReentryCallback(Inside inside, Reentry& reentry) : inside_(inside), reentry_(reentry) {}
    std::string GetLocalBindIP() override {
        RunIf(Inside::kGetLocalBindIP);
        return std::string();
    }
    void OnSendBytes(unsigned int) override { RunIf(Inside::kOnSendBytes); }
    void OnRecvBytes(unsigned int) override { RunIf(Inside::kOnRecvBytes); }
    std::string GetInitExtraData() override {
        RunIf(Inside::kGetInitExtraData);
        return std::string();
    }

private:
    // Only the method under test may start the table; another method called earlier would
    // otherwise use up the single run on the wrong path.
    void RunIf(Inside method) {
        if (method == inside_) reentry_.Run();
    }
    Inside inside_;
    Reentry& reentry_;
};

class HostReentryTest : public ChannelTest, public ::testing::WithParamInterface<Inside> {
protected:
    std::vector<ExportCall> Calls(ZELCQMClientCallback* callback) {
        // Static, so the lambdas can use it without a capture and its address stays valid for as
        // long as the table is used.
        static const ZELNetworkProxyConfig other{ZELNetworkProxyHttp, "10.9.9.9", 3128, "user", "pass"};
        return {
            {"ZELClientInit", [this] { return B(ZELClientInit(&logger)); }, "false"},
            {"ZELClientSetLogger", [this] { ZELClientSetLogger(&logger); return std::string(kReturned); }, nullptr},
            {"ZELClientStart", [] { return B(ZELClientStart()); }, "false"},
            {"ZELClientRunning", [] { return B(ZELClientRunning()); }, nullptr},
            {"ZELClientIsStopped", [] { return std::to_string(ZELClientIsStopped()); }, nullptr},
            {"ZELClientStop", [] { ZELClientStop(); return std::string(kReturned); }, kReturned},
            {"ZELClientClean", [] { ZELClientClean(); return std::string(kReturned); }, kReturned},
            {"ZELClientSetQMClientCallback",
             [callback] { ZELClientSetQMClientCallback(callback); return std::string(kReturned); }, nullptr},
            {"ZELClientSetNetworkProxyCfg",
             [] { ZELClientSetNetworkProxyCfg(&other); return std::string(kReturned); }, kReturned},
            {"ZELClientGetNetworkProxyCfg", [] { return ZELClientGetNetworkProxyCfg().servIP; }, nullptr},
            {"ZELClientGetCurrentNetworkProxyType",
             [] { return std::to_string(ZELClientGetCurrentNetworkProxyType()); }, nullptr},
            {"ZELClientGetNetworkProxyTypeName",
             [] { return ZELClientGetNetworkProxyTypeName(ZELNetworkProxyHttp); }, nullptr},
            {"ZELClientSetTunnelServerIP",
             [] { ZELClientSetTunnelServerIP("10.9.9.9"); return std::string(kReturned); }, kReturned},
            {"ZELClientGetTunnelServerIP", [] { return ZELClientGetTunnelServerIP(); }, nullptr},
            {"ZELClientSetTunnelParams",
             [] { ZELClientSetTunnelParams("zelport=1;rdtport=2"); return std::string(kReturned); }, kReturned},
            {"ZELClientGetTunnelServerPort", [] { return std::to_string(ZELClientGetTunnelServerPort()); }, nullptr},
            {"ZELClientGetTunnelUdtPort", [] { return std::to_string(ZELClientGetTunnelUdtPort()); }, nullptr},
            {"ZELClientInitProxyChannel",
             [] {
                 // The zeroed address has family AF_UNSPEC and so names no local address. The
                 // destination port is 7001 + 1 = 7002, which keeps this request apart from the
                 // channel the test has open on 7001.
                 sockaddr_storage local;
                 std::memset(&local, 0, sizeof local);
                 return B(ZELClientInitProxyChannel(Destination(kDestIp, kDestPort + 1), local,
                                                    ZELProxyChannelResumable));
             },
             "false"},
            {"ZELClientResetTcpToAccess",
             [] { ZELClientResetTcpToAccess(kDestIp, kDestPort); return std::string(kReturned); }, kReturned},
            {"ZELClientGetProxyServerPort", [] { return std::to_string(ZELClientGetProxyServerPort()); }, "0"},
            {"ZELClientGetPublicIP", [] { return ZELClientGetPublicIP(kDestIp, kDestPort, "127.0.0.1", 1); }, ""},
            {"ZELClientIsLocalReceived", [] { return std::to_string(ZELClientIsLocalReceived()); }, "0"},
            {"ZELClientLocalReceiveClear", [] { ZELClientLocalReceiveClear(); return std::string(kReturned); },
             kReturned},
            {"ZELClientGetDetectSessionNum", [] { return std::to_string(ZELClientGetDetectSessionNum()); }, "0"},
        };
    }

    // Makes the library call the host where the parameter says.
    void Trigger(Inside inside, uint16_t channelPort) {
        if (inside == Inside::kLoggerUnderLock) {
            ZELClientStop();  // resets the loop under the global and the frame lock
            return;
        }
        // One connection that sends four bytes and reads them back gives the library a packet to
        // receive and one to send. The echo also has to arrive although the table ran in the
        // middle of it.
        LoopbackClient client("127.0.0.1", channelPort);
        // A failed ASSERT leaves only this function, on the trigger thread. The test body goes on
        // and fails at its own check once Wait has timed out.
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.WriteAll("ping"));
        EXPECT_EQ(client.ReadExactly(4), "ping");
    }

    // Declared before the callback, which holds a reference to it: members are destroyed in
    // reverse order, so the callback goes first.
    Reentry reentry;
    // Installed until the tear-down, so it lives as long as the fixture.
    ReentryCallback callback{GetParam(), reentry};
};

TEST_P(HostReentryTest, EveryExportReturnsAtOnceFromInsideHostCode) {
    const Inside inside = GetParam();
    // Calls the library makes into the callback while the channel opens find reentry unarmed and
    // pass through.
    ZELClientSetQMClientCallback(&callback);
    const uint16_t channelPort = OpenChannel(kDestIp, kDestPort);
    const std::vector<ExportCall> calls = Calls(&callback);
    std::vector<std::string> expected;
    // Calls with a refusal text are not run here, since from outside they could really stop the
    // client or change it. The others are run now for comparison: ZELClientStart simply has to
    // give "false" later, while ZELClientRunning has to repeat what it answers here.
    for (const ExportCall& call : calls) {
        expected.push_back(call.refused ? call.refused : call.call());
    }
    const Settings before = Settings::Now();
    // The hook compares the whole text, so these must match the library's log lines exactly;
    // otherwise the table never starts and the test fails after the full wait.
    const char* line = inside == Inside::kLoggerUnderLock ? "MainService::Reset in" : "zelproxy local packet received.";
    if (inside == Inside::kLoggerUnderLock || inside == Inside::kLoggerOnWorker) {
        logger.SetHook([this, line](const RecordingLogger::Line& logged) {
            if (logged.text == line) reentry.Run();
        });
    }
    // Armed last, because the setup above calls the library too and could spend the single run
    // early.
    reentry.Arm(calls);

    // A call that hangs leaves the library wedged with a thread inside it:
    // nothing can tear it down, so the program ends here, failing.
    std::thread trigger([this, inside, channelPort] { Trigger(inside, channelPort); });
    // The wait is on this thread because the trigger thread may be the one that gets stuck: in the
    // ZELClientStop case it is inside the library itself.
    const std::vector<std::string> results = reentry.Wait();
    if (results.empty() && reentry.Started()) {
        ADD_FAILURE() << Name(inside) << ": " << reentry.Current() << " did not return within "
                      << kHostCallTimeoutMs << " ms";
        // _Exit flushes no streams, so the failure text would be lost without this. It also runs
        // no destructors or exit handlers, which could block on the wedged library.
        std::fflush(stdout);
        trigger.detach();
        std::_Exit(EXIT_FAILURE);
    }
    trigger.join();
    logger.SetHook(nullptr);
    // Fatal, because the loop below indexes results by the size of calls.
    ASSERT_EQ(results.size(), calls.size()) << "the library never called " << Name(inside);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(results[i], expected[i]) << calls[i].name << " from inside " << Name(inside);
    }
    // The trigger's own ZELClientStop came from outside and took effect, unlike the one in the
    // table. The client has to run again before the comparison, since the running flag is part of
    // Settings.
    if (inside == Inside::kLoggerUnderLock) {
        EXPECT_TRUE(ZELClientStart());
    }
    EXPECT_TRUE(Settings::Now() == before) << "a refused call changed the settings";
    // The channel still serves, and a data block arrived before the calls
    // made from the data path: the clear was refused.
    if (inside == Inside::kOnSendBytes || inside == Inside::kOnRecvBytes) {
        // From inside, the same query had to answer "0".
        EXPECT_EQ(ZELClientIsLocalReceived(), 1);
    }
    LoopbackClient again("127.0.0.1", channelPort);
    ASSERT_TRUE(again.WriteAll("pong"));
    EXPECT_EQ(again.ReadExactly(4), "pong");
}

INSTANTIATE_TEST_SUITE_P(Inside, HostReentryTest,
                         ::testing::Values(Inside::kLoggerUnderLock, Inside::kLoggerOnWorker, Inside::kGetLocalBindIP,
                                           Inside::kGetInitExtraData, Inside::kOnSendBytes, Inside::kOnRecvBytes),
                         [](const ::testing::TestParamInfo<Inside>& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace zeltest
