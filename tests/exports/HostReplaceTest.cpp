// The host's logger and callback replaced while the library is inside them:
// the setter returns only once the old object is no longer in use, so the
// host may delete it right then (run under AddressSanitizer as well).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "channel/ChannelHarness.h"
#include "platform/TimeSeam.h"
#include "support/LoopbackClient.h"
#include "zelclient.h"

namespace zeltest {
namespace {

constexpr uint16_t kDestPort = 7101;
constexpr const char* kDestIp = "127.0.0.2";
constexpr const char* kWorkerLine = "zelproxy local packet received.";
constexpr int kWaitMs = 5000;
// How long an object held on to stays inside after the setter was called:
// ample for a setter that does not wait to return.
constexpr std::chrono::milliseconds kHoldAfterReplace(200);
constexpr uint32_t kSlowCallMs = 25;

bool WaitFlag(const std::atomic<bool>& flag, int timeoutMs = kWaitMs) {
    return Eventually([&flag] { return flag.load(); }, timeoutMs);
}

// Holds the first call of a host object inside until the setter has been
// called, and a little longer.
struct Gate {
    std::atomic<bool> armed{true};
    std::atomic<bool> entered{false};
    std::atomic<bool> replacing{false};
    std::atomic<bool> left{false};

    // true for the call that was held.
    bool Hold() {
        if (!armed.exchange(false)) return false;
        entered = true;
        WaitFlag(replacing);
        std::this_thread::sleep_for(kHoldAfterReplace);
        return true;
    }
};

class GateLogger : public KXlogger {
public:
    GateLogger(Gate& gate, std::atomic<uint32_t>& ticks, std::atomic<int>& slowWarnings)
        : gate_(gate), ticks_(ticks), slowWarnings_(slowWarnings) {}
    void log(int, const char*, const char* format, va_list args) override {
        std::vsnprintf(text_, sizeof text_, format, args);
        const std::string text = text_;
        if (text.find("consumed") != std::string::npos) ++slowWarnings_;
        if (text == kWorkerLine && gate_.Hold()) {
            ticks_ += kSlowCallMs;  // this call took long: the library warns after it
            gate_.left = true;
        }
    }

private:
    Gate& gate_;
    std::atomic<uint32_t>& ticks_;
    std::atomic<int>& slowWarnings_;
    char text_[1024];
};

class GateCallback : public ZELCQMClientCallback {
public:
    explicit GateCallback(Gate& gate) : gate_(gate) {}
    std::string GetLocalBindIP() override { return std::string(); }
    void OnSendBytes(unsigned int bytes) override {
        sent_ += bytes;
        if (gate_.Hold()) gate_.left = true;
    }
    void OnRecvBytes(unsigned int) override {}
    std::string GetInitExtraData() override { return std::string(); }

private:
    Gate& gate_;
    uint64_t sent_ = 0;
};

// Sends one block through a new channel connection and reads its echo.
void Ping(uint16_t channelPort) {
    LoopbackClient client("127.0.0.1", channelPort);
    ASSERT_TRUE(client.WriteAll("ping"));
    EXPECT_EQ(client.ReadExactly(4), "ping");
}

using HostReplaceTest = ChannelTest;

TEST_F(HostReplaceTest, SetLoggerReturnsOnlyOnceTheWorkerLeftTheOldLogger) {
    // Outlives the test body: the worker reads the clock until the tear-down.
    static std::atomic<uint32_t> ticks{1000};
    zel::TimeSeam::SetTickSource([] { return ticks.load(); });
    Gate gate;
    std::atomic<int> oldWarnings{0};
    auto old = std::make_unique<GateLogger>(gate, ticks, oldWarnings);
    const uint16_t channelPort = OpenChannel(kDestIp, kDestPort);
    ZELClientSetLogger(old.get());
    std::thread client([channelPort] { Ping(channelPort); });
    const bool entered = WaitFlag(gate.entered);
    EXPECT_TRUE(entered) << "the worker never logged \"" << kWorkerLine << "\"";

    gate.replacing = true;
    ZELClientSetLogger(&logger);
    if (entered) {
        EXPECT_TRUE(gate.left.load()) << "ZELClientSetLogger returned while the worker was inside the old logger";
        EXPECT_TRUE(WaitFlag(gate.left));  // never delete it under the worker, even when the above failed
    }
    client.join();
    old.reset();

    // The warning about the slow call goes to the logger installed now.
    EXPECT_TRUE(logger.WaitFor("KXLogger->log consumed 25 millisecond!")) << logger.Transcript();
    EXPECT_EQ(oldWarnings.load(), 0);
}

TEST_F(HostReplaceTest, SetCallbackReturnsOnlyOnceTheWorkerLeftTheOldCallback) {
    Gate gate;
    auto old = std::make_unique<GateCallback>(gate);
    const uint16_t channelPort = OpenChannel(kDestIp, kDestPort);
    ZELClientSetQMClientCallback(old.get());
    std::thread client([channelPort] { Ping(channelPort); });
    const bool entered = WaitFlag(gate.entered);
    EXPECT_TRUE(entered) << "the worker never called OnSendBytes";

    gate.replacing = true;
    ZELClientSetQMClientCallback(nullptr);
    if (entered) {
        EXPECT_TRUE(gate.left.load()) << "ZELClientSetQMClientCallback returned while the worker was inside the old one";
        EXPECT_TRUE(WaitFlag(gate.left));
    }
    client.join();
    old.reset();
}

// Loggers replaced and deleted one after another while the worker accepts
// and logs; AddressSanitizer reports any call into a deleted one.
class HeapLogger : public KXlogger {
public:
    explicit HeapLogger(std::atomic<int>& lines) : lines_(lines) {}
    void log(int, const char*, const char* format, va_list args) override {
        std::vsnprintf(text_, sizeof text_, format, args);
        ++count_;
        ++lines_;
    }

private:
    std::atomic<int>& lines_;
    int count_ = 0;
    char text_[512];
};

TEST_F(HostReplaceTest, LoggersReplacedAndDeletedWhileTheWorkerLogs) {
    constexpr int kConnections = 150;
    constexpr int kMaxRounds = 20000;
    const uint16_t channelPort = OpenChannel(kDestIp, kDestPort);
    std::atomic<int> lines{0};
    std::atomic<bool> clientDone{false};
    std::thread client([channelPort, &clientDone] {
        for (int i = 0; i < kConnections; ++i) {
            LoopbackClient connection("127.0.0.1", channelPort);
            if (!connection.WriteAll("x") || connection.ReadExactly(1) != "x") break;
        }
        clientDone = true;
    });
    auto current = std::make_unique<HeapLogger>(lines);
    ZELClientSetLogger(current.get());
    int rounds = 0;
    for (; rounds < kMaxRounds && !clientDone.load(); ++rounds) {
        auto next = std::make_unique<HeapLogger>(lines);
        ZELClientSetLogger(next.get());
        current = std::move(next);  // deletes the one replaced
    }
    client.join();
    ZELClientSetLogger(&logger);
    current.reset();
    EXPECT_GT(rounds, 1);
    EXPECT_GT(lines.load(), kConnections) << "the worker hardly logged while loggers were replaced";
}

}  // namespace
}  // namespace zeltest
