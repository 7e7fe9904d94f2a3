// The 15-second traffic window of a channel and of the manager at their
// thresholds (300 kbps per channel, 320 kbps in total), counted on the loop
// as the sessions count it.
#include <ostream>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ChannelHarness.h"
#include "frame/MainFrame.h"
#include "frame/ProcessState.h"
#include "service/MainService.h"
#include "service/proxy/NetAddr.h"
#include "service/proxy/ProxyChannel.h"
#include "service/proxy/ZELClient.h"

namespace zeltest {
namespace {

using zel::ProxyChannel;

struct TrafficCase {
    uint32_t sendBytes;  // window totals, 40 per block included
    uint32_t recvBytes;
    // The expected rates are bytes * 8 / 1024 / 15, rounded down. 576000 bytes give exactly 300,
    // 577000 give 300.5 and read as 300, 578000 give 301.04 and read as 301.
    uint32_t sendKbps;
    uint32_t recvKbps;
    // True as soon as one direction is above 300; a rate of exactly 300 stays silent.
    bool logged;
};

std::ostream& operator<<(std::ostream& out, const TrafficCase& c) {
    return out << "send " << c.sendBytes << " recv " << c.recvBytes;
}

class TrafficTest : public ChannelTest, public ::testing::WithParamInterface<TrafficCase> {
protected:
    // The callers' lambdas capture locals by reference and the results are read right afterwards,
    // so this must not return before the work has run.
    void RunInLoop(const std::function<void()>& work) { zel::ProcessState::Instance().Service()->RunInLoop(work); }
    zel::ZELClient& Manager() { return zel::ProcessState::Instance().Frame()->Client(); }

    // A listening channel of the manager's kind, outside its table.
    boost::shared_ptr<ProxyChannel> MakeChannel(uint16_t port) {
        boost::shared_ptr<ProxyChannel> channel;
        RunInLoop([&] {
            // The port given is the destination's, on 127.0.0.2. The port the channel listens on
            // is a different one, read through LocalPort().
            channel = boost::make_shared<ProxyChannel>(Manager(), ZELProxyChannelResumable,
                                                       zel::MakeNetAddr(port, "127.0.0.2"));
            zel::NetAddr local;
            EXPECT_TRUE(channel->Init(local));
        });
        return channel;
    }

    // Being outside the manager's table, each channel is stopped by the test that made it, on the
    // loop where it was set up. The tests check with EXPECT, so a failed check still gets here.
    void StopChannel(const boost::shared_ptr<ProxyChannel>& channel) {
        RunInLoop([&] { channel->Stop(); });
    }

    // One block of n bytes counts n + 40.
    static void Count(uint64_t total, void (ProxyChannel::*add)(uint32_t), ProxyChannel& channel) {
        // Keeps each block within the uint32_t that the add methods take. A total of 1000 goes in
        // as one block of 960, which the channel counts as 1000; a total of 0 adds nothing. The
        // last piece must be at least 40, or the subtraction below wraps.
        constexpr uint64_t kBlock = 1u << 30;
        while (total > 0) {
            const uint64_t counted = total < kBlock ? total : kBlock;
            (channel.*add)(static_cast<uint32_t>(counted - ProxyChannel::kBlockOverheadBytes));
            total -= counted;
        }
    }
};

TEST_P(TrafficTest, ChannelRateAndLineAtTheThreshold) {
    const TrafficCase& c = GetParam();
    const boost::shared_ptr<ProxyChannel> channel = MakeChannel(90);
    // Counting and reporting form one task, so no other work on the loop, such as a traffic timer,
    // can end the window between them.
    RunInLoop([&] {
        Count(c.sendBytes, &ProxyChannel::AddSendBytes, *channel);
        Count(c.recvBytes, &ProxyChannel::AddRecvBytes, *channel);
        channel->ReportTraffic();
    });
    EXPECT_EQ(channel->SendKbps(), c.sendKbps);
    EXPECT_EQ(channel->RecvKbps(), c.recvKbps);
    const std::string line = "proxy channel(127.0.0.1:" + std::to_string(channel->LocalPort()) +
                             "--127.0.0.2:90) traffic send: " + std::to_string(c.sendKbps) +
                             " kbps, recv: " + std::to_string(c.recvKbps) + " kbps";
    EXPECT_EQ(logger.Count(line), c.logged ? 1u : 0u) << line;
    // Also catches a line with other numbers, which the exact match above would miss in the cases
    // that expect none.
    EXPECT_EQ(logger.CountContaining("traffic send"), c.logged ? 1u : 0u);
    // The window starts again from zero.
    RunInLoop([&] { channel->ReportTraffic(); });
    // The rates are those of the last reported window, so a second report with nothing counted
    // brings them to zero.
    EXPECT_EQ(channel->SendKbps(), 0u);
    EXPECT_EQ(channel->RecvKbps(), 0u);
    StopChannel(channel);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, TrafficTest,
                         ::testing::Values(TrafficCase{576000, 0, 300, 0, false}, TrafficCase{577000, 0, 300, 0, false},
                                           TrafficCase{578000, 0, 301, 0, true}, TrafficCase{0, 578000, 0, 301, true},
                                           TrafficCase{600000, 1000, 312, 0, true},
                                           // Beyond 512 MiB a 32-bit product would wrap.
                                           TrafficCase{600000000, 0, 312500, 0, true}));

// 600000 bytes on one channel: its line (312 kbps), but no total line below
// the manager's 320.
TEST_F(TrafficTest, ChannelAboveItsThresholdTotalBelowIts) {
    const boost::shared_ptr<ProxyChannel> channel = MakeChannel(91);
    RunInLoop([&] {
        Count(600000, &ProxyChannel::AddSendBytes, *channel);
        channel->ReportTraffic();
        // Called by hand so that the test need not wait for the timer. A default error_code means
        // success, as when a timer expires and is not cancelled.
        Manager().OnTrafficTimer(boost::system::error_code());
    });
    // The channel is not in the manager's table, yet its bytes are in the total, so the total
    // cannot come from adding up the table.
    EXPECT_EQ(Manager().TotalSendKbps(), 312u);
    EXPECT_EQ(logger.CountContaining("--127.0.0.2:91) traffic send: 312 kbps, recv: 0 kbps"), 1u);
    EXPECT_EQ(logger.CountContaining("proxy total traffic"), 0u);
    StopChannel(channel);
}

// The host callback sees each block's bytes plus 40, as the channel does.
TEST_F(TrafficTest, BlockOfThousandBytesCountsTenForty) {
    struct Callback : ZELCQMClientCallback {
        std::string GetLocalBindIP() override { return std::string(); }
        void OnSendBytes(unsigned int bytes) override { sent += bytes; }
        void OnRecvBytes(unsigned int bytes) override { received += bytes; }
        std::string GetInitExtraData() override { return std::string(); }
        unsigned sent = 0, received = 0;
    } callback;
    ZELClientSetQMClientCallback(&callback);
    const boost::shared_ptr<ProxyChannel> channel = MakeChannel(92);
    RunInLoop([&] {
        channel->AddSendBytes(1000);
        channel->AddRecvBytes(2000);
    });
    // The callback is a local of this test, so it is detached before it goes out of scope.
    ZELClientSetQMClientCallback(nullptr);
    EXPECT_EQ(callback.sent, 1040u);
    EXPECT_EQ(callback.received, 2040u);
    StopChannel(channel);
}

}  // namespace
}  // namespace zeltest
