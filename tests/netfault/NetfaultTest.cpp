// Silent drops on a real link: the library, zel-server and a destination in
// two network namespaces of the test's own, and the link taken down in the
// middle of a transfer. The library and zel-server run with a short
// dead-peer bound, set as a host and an operator set it, so that the
// kernel's own timers (which no time seam speeds up) keep the suite quick.
//
//   [client side]                               [server side]
//   test client -> 127.0.0.1:<channel> -> library ==veth==> zel-server -> 127.0.0.2:<destination>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NetnsPair.h"
#include "StreamEnd.h"
#include "platform/TimeSeam.h"
#include "server/ServerProcess.h"
#include "support/Payload.h"
#include "support/RecordingLogger.h"
#include "support/RequiredPeer.h"
#include "support/Sha256.h"
#include "support/SocketFd.h"
#include "zelclient.h"

namespace zeltest {
namespace {

// The library's reconnect waits (5 s and more) pass ten times faster; its
// 120 s idle rule still lies far beyond every outage here. A measurement
// with the shipped clock and bound takes ZEL_NETFAULT_SPEED=1
// ZEL_NETFAULT_BOUND=30 (run the program itself: it then takes minutes).
constexpr uint32_t kDefaultSpeed = 10;
constexpr uint32_t kDefaultBoundSeconds = 3;
// What may pass beyond the bound: with bytes unacknowledged the kernel
// counts from its first retransmission, one retransmission timeout after
// the send; its timers fire on their tick; a loaded machine adds a little.
constexpr int64_t kDetectionSlackMs = 3000;

uint32_t EnvOr(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? static_cast<uint32_t>(std::atoi(text)) : fallback;
}

const uint32_t kSpeed = EnvOr("ZEL_NETFAULT_SPEED", kDefaultSpeed);
const uint32_t kBoundSeconds = EnvOr("ZEL_NETFAULT_BOUND", kDefaultBoundSeconds);
const int64_t kBoundMs = static_cast<int64_t>(kBoundSeconds) * 1000;
const int kDetectionWaitMs = static_cast<int>(3 * kBoundMs + 10000);
const int kTransferMs = static_cast<int>(40000 + 2 * kBoundMs);
constexpr int kConnectMs = 5000;
constexpr size_t kStreamBytes = 4u << 20;
constexpr const char* kDestinationIp = "127.0.0.2";
// The session's loss line, whether the kernel's error reaches the receive
// side or a send takes it first (the receive then only sees the end; a
// server that closed is another line, and another ending for the client).
constexpr const char* kLossLines[] = {"connection to server broken, "};

bool IsLossLine(const std::string& text) {
    return std::any_of(std::begin(kLossLines), std::end(kLossLines),
                       [&](const char* line) { return text.find(line) != std::string::npos; });
}

// A listener on 127.0.0.2 of the calling thread's namespace.
SocketFd ListenDestination() {
    SocketFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    const socklen_t size = MakeAddress(kDestinationIp, 0, address);
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener.Get(), 8) != 0) {
        return SocketFd();
    }
    return listener;
}

SocketFd AcceptWithin(int listener, int timeoutMs) {
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0) return SocketFd();
    return SocketFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

SocketFd ConnectWithin(const std::string& ip, uint16_t port, int timeoutMs) {
    SocketFd fd = StartConnect(ip, port);
    pollfd entry{fd.Get(), POLLOUT, 0};
    if (!fd.Valid() || ::poll(&entry, 1, timeoutMs) <= 0 || PendingSocketError(fd.Get()) != 0) return SocketFd();
    return fd;
}

class NetfaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        net_ = std::make_unique<NetnsPair>();
        if (!net_->Ready() && net_->IpMissing()) ZEL_SKIP_FOR_MISSING_PEER(net_->Why());
        // Root can create namespaces, so where peers are required a failed
        // setup is a broken machine, not a reason to skip the suite.
        if (!net_->Ready() && ::geteuid() == 0) ZEL_SKIP_FOR_MISSING_PEER(net_->Why());
        if (!net_->Ready()) GTEST_SKIP() << "network namespaces not available, silent-drop test skipped: " << net_->Why();
        seed_ = Payload::SeedForTest();
        logger_.SetHook([this](const RecordingLogger::Line& line) {
            int64_t none = 0;
            if (IsLossLine(line.text)) lossAt_.compare_exchange_strong(none, MonotonicMs());
        });
    }

    void TearDown() override {
        client_.reset();
        destination_.reset();
        if (libraryUp_) {
            ZELClientClean();
            ZELClientSetLogger(nullptr);
            ZELClientSetTunnelServerIP("");
            ZELClientSetTunnelParams("");
            zel::TimeSeam::Reset();
        }
        clientSide_.reset();
        server_.reset();
        listener_.Close();
        net_.reset();
    }

    // zel-server and the destination's listener on the server side, the
    // library on the client side (this thread stays there until TearDown,
    // so the library's worker thread and its sockets live there too).
    void StartBothSides(const std::vector<std::string>& serverOptions) {
        {
            NetnsPair::Scope serverSide(net_->ServerSide());
            ASSERT_TRUE(serverSide.Entered());
            listener_ = ListenDestination();
            ASSERT_TRUE(listener_.Valid());
            std::vector<std::string> args{"--listen", std::string(NetnsPair::kServerIp) + ":0", "--allow",
                                          "127.0.0.0/8", "--dead-peer", std::to_string(kBoundSeconds)};
            args.insert(args.end(), serverOptions.begin(), serverOptions.end());
            server_ = std::make_unique<ServerProcess>(args);
            ASSERT_TRUE(server_->Started());
        }
        clientSide_ = std::make_unique<NetnsPair::Scope>(net_->ClientSide());
        ASSERT_TRUE(clientSide_->Entered());
        zel::TimeSeam::SetSpeed(kSpeed);
        ASSERT_TRUE(ZELClientInit(&logger_));
        libraryUp_ = true;
        ASSERT_TRUE(ZELClientStart());
        ZELClientSetTunnelServerIP(NetnsPair::kServerIp);
        ZELClientSetTunnelParams("zelport=" + std::to_string(server_->Port()) +
                                 ";deadpeer=" + std::to_string(kBoundSeconds));
    }

    // One session of the type carrying `up` and `down`, each held at holdAt
    // until released.
    void OpenSession(ZELProxyChannelType type, const std::string& up, const std::string& down, size_t holdAt) {
        sockaddr_storage destination{}, local{};
        MakeAddress(kDestinationIp, LocalPort(listener_.Get()), destination);
        ASSERT_TRUE(ZELClientInitProxyChannel(destination, local, type));
        const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
        SocketFd client = ConnectWithin("127.0.0.1", port, kConnectMs);
        ASSERT_TRUE(client.Valid());
        SocketFd accepted = AcceptWithin(listener_.Get(), kConnectMs);
        ASSERT_TRUE(accepted.Valid()) << "the destination saw no connection; library:\n" << logger_.Transcript();
        client_ = std::make_unique<StreamEnd>(std::move(client), up, holdAt);
        destination_ = std::make_unique<StreamEnd>(std::move(accepted), down, holdAt);
    }

    // A session that carries a little both ways and then falls silent.
    void OpenQuietSession(ZELProxyChannelType type) {
        constexpr size_t kHello = 1000;
        Payload payload(seed_);
        const std::string up = payload.Bytes(kHello), down = payload.Bytes(kHello);
        OpenSession(type, up, down, kHello);
        ExpectReceivedBothWays(kHello, kTransferMs);
    }

    void ExpectReceivedBothWays(size_t bytes, int timeoutMs) {
        EXPECT_TRUE(client_->WaitReceived(bytes, timeoutMs))
            << "client holds " << client_->Received() << " of " << bytes << "; library:\n" << logger_.Transcript()
            << "\nzel-server:\n" << server_->Log();
        EXPECT_TRUE(destination_->WaitReceived(bytes, timeoutMs))
            << "destination holds " << destination_->Received() << " of " << bytes;
    }

    void ExpectIdentical(const std::string& up, const std::string& down) {
        EXPECT_EQ(Sha256::Of(destination_->In()), Sha256::Of(up)) << "upstream differs";
        EXPECT_EQ(Sha256::Of(client_->In()), Sha256::Of(down)) << "downstream differs";
    }

    // Link up until the first byte arrives again at either end.
    int64_t FirstByteAfter(int64_t upAt) {
        const int64_t atClient = client_->FirstReadSince(upAt);
        const int64_t atDestination = destination_->FirstReadSince(upAt);
        if (atClient < 0 || atDestination < 0) return std::max(atClient, atDestination) - upAt;
        return std::min(atClient, atDestination) - upAt;
    }

    void Report(const std::string& what) {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::printf("[netfault] %s: %s (bound %u s, library clock x%u)\n", name.c_str(), what.c_str(), kBoundSeconds,
                    kSpeed);
        RecordProperty("measured", what);
    }

    // The kernel ends the connection with ETIMEDOUT, or with the last soft
    // error it saw on the path instead: once the neighbour entry of an
    // unanswered peer fails (tens of seconds, beyond the short bound) that
    // is EHOSTUNREACH. It shows in the loss line or in the failed send just
    // before it.
    bool EndedByTheKernelsTimeout() const {
        for (const std::string& text : logger_.Texts()) {
            if (text.find("Connection timed out") != std::string::npos) return true;
            if (kBoundSeconds > kDefaultBoundSeconds && text.find("No route to host") != std::string::npos) return true;
            if (IsLossLine(text)) return false;
        }
        return false;
    }

    bool WaitForLoss(int timeoutMs) {
        for (int waited = 0; waited < timeoutMs && lossAt_.load() == 0; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lossAt_.load() != 0;
    }

    std::unique_ptr<NetnsPair> net_;
    std::unique_ptr<NetnsPair::Scope> clientSide_;
    std::unique_ptr<ServerProcess> server_;
    SocketFd listener_;
    RecordingLogger logger_;
    bool libraryUp_ = false;
    std::atomic<int64_t> lossAt_{0};
    uint64_t seed_ = 0;
    std::unique_ptr<StreamEnd> client_;
    std::unique_ptr<StreamEnd> destination_;
};

// (a) Down for less than the bound while both ways carry unacknowledged
// bytes: TCP retransmits once the link is back, and nothing notices.
TEST_F(NetfaultTest, OutageShorterThanTheBoundGoesUnnoticed) {
    const int kOutageMs = static_cast<int>(std::max<int64_t>(1000, kBoundMs / 3));
    StartBothSides({});
    Payload payload(seed_);
    const std::string up = payload.Bytes(kStreamBytes), down = payload.Bytes(kStreamBytes);
    OpenSession(ZELProxyChannelResumable, up, down, kStreamBytes / 2);
    ExpectReceivedBothWays(kStreamBytes / 2, kTransferMs);

    ASSERT_TRUE(net_->SetLink(false));
    client_->Release();
    destination_->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(kOutageMs));
    ASSERT_TRUE(net_->SetLink(true));
    const int64_t upAt = MonotonicMs();

    ExpectReceivedBothWays(kStreamBytes, kTransferMs);
    ExpectIdentical(up, down);
    EXPECT_EQ(lossAt_.load(), 0) << logger_.Transcript();
    EXPECT_FALSE(logger_.Contains("reconnect"));
    EXPECT_EQ(server_->CountInLog("tunnel connection lost"), 0u) << server_->Log();
    Report("link down " + std::to_string(kOutageMs) + " ms, no loss line; link up -> first relayed byte " +
           std::to_string(FirstByteAfter(upAt)) + " ms");
}

class NetfaultResumeTest : public NetfaultTest, public ::testing::WithParamInterface<ZELProxyChannelType> {};

// (b) Down past the bound, then back: the break is found, the session
// reconnects and resumes, and both streams arrive whole.
TEST_P(NetfaultResumeTest, OutageLongerThanTheBoundIsDetectedAndResumedByteIdentical) {
    constexpr int kAfterLossMs = 500;
    StartBothSides({});
    Payload payload(seed_);
    const bool ice = GetParam() == ZELProxyChannelIce;
    const std::string up = ice ? payload.IceMessages(kStreamBytes) : payload.Bytes(kStreamBytes);
    const std::string down = ice ? payload.IceMessages(kStreamBytes) : payload.Bytes(kStreamBytes);
    OpenSession(GetParam(), up, down, kStreamBytes / 2);
    ExpectReceivedBothWays(kStreamBytes / 2, kTransferMs);

    ASSERT_TRUE(net_->SetLink(false));
    const int64_t downAt = MonotonicMs();
    client_->Release();
    destination_->Release();
    const bool lost = WaitForLoss(kDetectionWaitMs);
    const std::string sockets = lost ? std::string() : net_->Sockets();
    std::this_thread::sleep_for(std::chrono::milliseconds(kAfterLossMs));
    ASSERT_TRUE(net_->SetLink(true));
    const int64_t upAt = MonotonicMs();
    ASSERT_TRUE(lost) << "no loss line within " << kDetectionWaitMs << " ms; library:\n"
                      << logger_.Transcript() << "\nzel-server:\n" << server_->Log() << "\nsockets then:\n" << sockets;
    const int64_t detectedMs = lossAt_.load() - downAt;
    EXPECT_LE(detectedMs, kBoundMs + kDetectionSlackMs);
    EXPECT_TRUE(EndedByTheKernelsTimeout()) << logger_.Transcript();

    ExpectReceivedBothWays(kStreamBytes, kTransferMs);
    ExpectIdentical(up, down);
    EXPECT_GE(server_->CountInLog(" resumed by "), 1u) << server_->Log();
    EXPECT_EQ(server_->CountInLog("data lost"), 0u) << server_->Log();
    Report("link down -> loss line " + std::to_string(detectedMs) + " ms; link up -> first relayed byte " +
           std::to_string(FirstByteAfter(upAt)) + " ms");
}

INSTANTIATE_TEST_SUITE_P(Types, NetfaultResumeTest, ::testing::Values(ZELProxyChannelIce, ZELProxyChannelResumable),
                         [](const ::testing::TestParamInfo<ZELProxyChannelType>& info) {
                             return info.param == ZELProxyChannelIce ? std::string("Ice") : std::string("Resumable");
                         });

class NetfaultEndTest : public NetfaultTest, public ::testing::WithParamInterface<ZELProxyChannelType> {};

// (c) Down for good under an idle session of a type that does not resume:
// keepalive finds it, the session ends and its local connection is closed.
TEST_P(NetfaultEndTest, IdleSessionOnALinkGoneForGoodEndsWithinTheBound) {
    StartBothSides({});
    OpenQuietSession(GetParam());

    ASSERT_TRUE(net_->SetLink(false));
    const int64_t downAt = MonotonicMs();
    ASSERT_TRUE(WaitForLoss(kDetectionWaitMs)) << logger_.Transcript();
    const int64_t detectedMs = lossAt_.load() - downAt;
    EXPECT_LE(detectedMs, kBoundMs + kDetectionSlackMs);
    EXPECT_TRUE(EndedByTheKernelsTimeout()) << logger_.Transcript();
    EXPECT_TRUE(client_->WaitClosed(kConnectMs)) << "the local connection stayed open";
    const int64_t closedMs = MonotonicMs() - downAt;
    EXPECT_FALSE(logger_.Contains("reconnect")) << logger_.Transcript();
    Report("link down -> loss line " + std::to_string(detectedMs) + " ms, local connection closed by " +
           std::to_string(closedMs) + " ms");
}

INSTANTIATE_TEST_SUITE_P(Types, NetfaultEndTest, ::testing::Values(ZELProxyChannelDirect, ZELProxyChannelDetect),
                         [](const ::testing::TestParamInfo<ZELProxyChannelType>& info) {
                             return info.param == ZELProxyChannelDirect ? std::string("Direct") : std::string("Detect");
                         });

// zel-server's side: a client that vanished silently is found within the
// bound, and its session is freed (the destination closed) once the resume
// window has passed.
TEST_F(NetfaultTest, ServerFreesASilentlyVanishedClientAfterItsResumeWindow) {
    constexpr int kResumeWindowSeconds = 1;
    StartBothSides({"--resume-window", std::to_string(kResumeWindowSeconds)});
    OpenQuietSession(ZELProxyChannelResumable);

    ASSERT_TRUE(net_->SetLink(false));
    const int64_t downAt = MonotonicMs();
    ASSERT_TRUE(server_->WaitForLog("tunnel connection lost", kDetectionWaitMs)) << server_->Log();
    const int64_t lostMs = MonotonicMs() - downAt;
    EXPECT_LE(lostMs, kBoundMs + kDetectionSlackMs);
    ASSERT_TRUE(server_->WaitForLog("no resume within the resume window", kDetectionWaitMs)) << server_->Log();
    const int64_t freedMs = MonotonicMs() - downAt;
    EXPECT_TRUE(destination_->WaitClosed(kConnectMs)) << "the destination connection outlived the session";
    Report("link down -> server's loss line " + std::to_string(lostMs) + " ms, session freed after " +
           std::to_string(freedMs) + " ms (resume window " + std::to_string(kResumeWindowSeconds) + " s)");
}

}  // namespace
}  // namespace zeltest
