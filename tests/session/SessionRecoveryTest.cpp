#include "service/proxy/ZELProxySession.h"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "platform/TimeSeam.h"
#include "support/ClosedPort.h"
#include "support/FakeTunnelServer.h"
#include "support/JoinedThread.h"
#include "support/Payload.h"
#include "support/Sha256.h"
#include "support/SocketFd.h"
#include "transport/TcpServantSock.h"
#include "transport/TransConn.h"

namespace sessiontest {
namespace {

using zel::TimeSeam;
using zeltest::FakeTunnelServer;
using zeltest::JoinedThread;
using zeltest::Payload;
using zeltest::Sha256;

// Virtual time runs this much faster: 5 s of reconnect delay take 25 ms.
constexpr uint32_t kSpeed = 200;
constexpr int kLongMs = 20000;

class SessionRecoveryTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        server.reset(new FakeTunnelServer);
    }
    boost::shared_ptr<zel::ZELProxySession> Start(ZELProxyChannelType type) {
        return StartSession(type, server->Ip(), server->Port());
    }
    bool Established(const boost::shared_ptr<zel::ZELProxySession>& session) {
        return RunUntil([&] { return session->RelayEnabled(); });
    }
    // A resumable session carries 1000 bytes up, its connection is reset and
    // the resume is answered with `resume`; returns once the session is gone.
    void CarryThenResumeTo(const FakeTunnelServer::InitReply& resume,
                           boost::shared_ptr<zel::ZELProxySession>& session) {
        TimeSeam::SetSpeed(kSpeed);
        server->SetInitReplyFor(1, resume);
        server->SetRelay(FakeTunnelServer::Relay::Sink);
        session = Start(ZELProxyChannelResumable);
        ASSERT_TRUE(Established(session));
        ASSERT_TRUE(client.host->WriteAll(std::string(1000, 'a')));
        ASSERT_TRUE(RunUntil([&] { return server->ReceivedCount(0) == 1000; }));
        server->DropConnection(0, FakeTunnelServer::Drop::Reset);
        ASSERT_TRUE(RunUntil([&] { return Removed(); }));
    }
    bool Inits(size_t count) {
        return RunUntil([&] { return server->Inits().size() >= count; });
    }
    std::string Tag(const boost::shared_ptr<zel::ZELProxySession>& session) const {
        return "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    }
    std::string ServerText() const { return server->Ip() + ":" + std::to_string(server->Port()); }

    std::unique_ptr<FakeTunnelServer> server;
};

TEST_F(SessionRecoveryTest, FirstConnectFailureEndsTheSession) {
    const zeltest::ClosedPort closed;
    auto session = StartSession(ZELProxyChannelResumable, "127.0.0.1", closed.Port());
    ASSERT_TRUE(RunUntil([&] { return Removed(); }));
    EXPECT_TRUE(session->Finished());
    EXPECT_EQ(logger.CountContaining(Tag(session) + " connect server fail, "), 1u);
    EXPECT_FALSE(logger.Contains("will reconnect"));
}

TEST_F(SessionRecoveryTest, ConnectThatCannotStartIsRetriedEveryFifteenSeconds) {
    TimeSeam::SetSpeed(kSpeed);
    FakeTunnelServer::Options v6;
    v6.family = zeltest::Family::IPv6;
    server.reset(new FakeTunnelServer(v6));
    TestCallback callback;
    callback.bindIP = "127.0.0.1";  // an IPv4 bind for an IPv6 server: nothing can start
    InstallCallback(&callback);
    auto session = Start(ZELProxyChannelResumable);
    const std::string line = Tag(session) + " connect server error, retry 15 seconds later.";
    EXPECT_EQ(callback.bindCalls, 1);
    EXPECT_EQ(logger.Count(line), 1u);
    ASSERT_TRUE(RunUntil([&] { return logger.Count(line) >= 3; }));
    EXPECT_GE(logger.CountContaining(Tag(session) + " try reconnect to server " + ServerText()), 2u);
    EXPECT_GE(callback.bindCalls, 3);
    EXPECT_EQ(server->ConnectionCount(), 0u);
    EXPECT_FALSE(Removed());

    callback.bindIP.clear();  // the host lets go of its bind address: the next retry connects
    ASSERT_TRUE(Established(session));
    EXPECT_EQ(session->ConnectedCount(), 1u);
}

// The host's bind address is where every tunnel connection comes from, the
// first one and each reconnect (the server is not on 127.0.0.1, which is
// always reached from 127.0.0.1).
TEST_F(SessionRecoveryTest, HostBindAddressIsTheSourceOfEveryTunnelConnection) {
    TimeSeam::SetSpeed(kSpeed);
    FakeTunnelServer::Options elsewhere;
    elsewhere.ip = "127.0.0.2";
    server.reset(new FakeTunnelServer(elsewhere));
    TestCallback callback;
    callback.bindIP = "127.0.0.3";
    InstallCallback(&callback);
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    server->DropConnection(0, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] { return session->ReconnectCount() == 1 && session->RelayEnabled(); }, kLongMs));
    ASSERT_EQ(server->ConnectionCount(), 2u);
    for (size_t connection = 0; connection < 2; ++connection) {
        EXPECT_EQ(server->PeerIp(connection), "127.0.0.3") << "connection " << connection;
    }
    EXPECT_EQ(callback.bindCalls, 2);
    EXPECT_TRUE(logger.Contains(Tag(session) + " establish connection 127.0.0.3:"));
    EXPECT_FALSE(Removed());
}

TEST_F(SessionRecoveryTest, UnresolvableProxyNameCountsAsConnectNotStarted) {
    TimeSeam::SetSpeed(kSpeed);
    // A label longer than DNS allows: the resolver refuses the name before
    // any query leaves the host, so the test needs no network and no time-out.
    const std::string name = std::string(64, 'x') + ".invalid";
    SetProxy(ZELNetworkProxyHttp, name, 3128);
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(RunUntil([&] { return logger.Contains("connect server error, retry 15 seconds later."); }));
    EXPECT_TRUE(logger.Contains(Tag(session) + " http proxy host " + name + " not resolved"));
    EXPECT_TRUE(logger.Contains("tcp connect http proxy " + name + ":3128"));
    EXPECT_FALSE(Removed());
}

TEST_F(SessionRecoveryTest, NonResumableTypeEndsOnServerLoss) {
    auto session = Start(ZELProxyChannelDetect);
    ASSERT_TRUE(Established(session));
    server->DropConnection(0, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] { return Removed(); }));
    EXPECT_TRUE(session->Finished());
    EXPECT_FALSE(logger.Contains("reconnect"));
}

// Delays after the server went away for good: the failures since the last
// established connection make each wait 5 s longer, up to 30 s.
TEST_F(SessionRecoveryTest, FailedReconnectsStretchTheDelayToThirtySeconds) {
    TimeSeam::SetSpeed(kSpeed);
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    const std::string prefix = Tag(session) + " will reconnect server " + ServerText() + " ";
    server.reset();  // nothing listens there any more
    std::map<unsigned, size_t> seen;
    for (unsigned seconds : {5u, 10u, 15u, 20u, 25u, 30u, 30u}) {
        const std::string line = prefix + std::to_string(seconds) + " seconds later, sessionId:fake-ses…";
        const size_t times = ++seen[seconds];
        ASSERT_TRUE(RunUntil([&] { return logger.Count(line) >= times; }, kLongMs)) << line;
    }
    EXPECT_GE(session->ConnectFailCount(), 6u);
    EXPECT_EQ(session->RapidReconnectCount(), 0u);
    EXPECT_FALSE(Removed());
    // The identity is a bearer credential: no line shows it whole.
    EXPECT_EQ(logger.CountContaining("fake-session-0"), 0u) << logger.Transcript();
}

// A loss 40 s after the connect began reconnects at once; one soon after that
// reconnect counts as rapid (10 s), and one 10 s later is not rapid again (5 s).
TEST_F(SessionRecoveryTest, LateLossReconnectsAtOnceAndRapidLossesWaitLonger) {
    TimeSeam::SetSpeed(kSpeed);
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    const std::string tag = Tag(session);

    TimeSeam::Advance(40000);
    server->DropConnection(0, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] {
        return logger.Contains(tag + " try reconnect to server " + ServerText() + ", sessionId:fake-ses…");
    }));
    EXPECT_TRUE(logger.Contains(tag + " closed by server, "));
    ASSERT_TRUE(Inits(2));
    EXPECT_FALSE(server->Inits()[1].message.firstConnect);
    EXPECT_EQ(server->Inits()[1].message.tail, "fake-session-0");
    ASSERT_TRUE(Established(session));
    EXPECT_EQ(session->RapidReconnectCount(), 0u);

    server->DropConnection(1, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] { return logger.Contains("10 seconds later, sessionId:fake-ses…"); }));
    EXPECT_EQ(session->RapidReconnectCount(), 1u);
    ASSERT_TRUE(Inits(3));
    ASSERT_TRUE(Established(session));

    server->DropConnection(2, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] { return logger.Contains("5 seconds later, sessionId:fake-ses…"); }));
    EXPECT_EQ(session->RapidReconnectCount(), 0u);
    EXPECT_EQ(session->ReconnectCount(), 3u);
}

TEST_F(SessionRecoveryTest, SecondErrorOnTheSameConnectionIsIgnored) {
    TimeSeam::SetSpeed(kSpeed);
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    server->DropConnection(0, FakeTunnelServer::Drop::Close);
    // The count, not the down state: that lasts only until the reconnect.
    ASSERT_TRUE(RunUntil([&] { return session->ReconnectCount() >= 1; }));
    ASSERT_TRUE(Inits(2));
    EXPECT_EQ(session->ReconnectCount(), 1u);
    EXPECT_EQ(logger.CountContaining("will reconnect server"), 1u);
}

// Resume -----------------------------------------------------------------

// The server forgets `forget` bytes beyond what it really holds, so the
// resend starts that far back, wherever that falls in the history.
class SessionResumeTest : public SessionRecoveryTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(SessionResumeTest, DropMidStreamResumesAndResendsExactlyTheMissingTail) {
    TimeSeam::SetSpeed(kSpeed);
    const uint64_t seed = Payload::SeedForTest();
    Payload payload(seed);
    const std::string up = payload.Bytes(3u << 20);
    const std::string down = payload.Bytes(2u << 20);
    // A small server receive buffer keeps what a drop loses in flight (this
    // and the session's send buffer) below the history, as the case needs.
    FakeTunnelServer::Options small;
    small.receiveBuffer = 16384;
    server.reset(new FakeTunnelServer(small));
    server->SetRelay(FakeTunnelServer::Relay::Sink);
    server->AddFault({0, 1u << 20, FakeTunnelServer::kNever, FakeTunnelServer::Drop::Reset});
    FakeTunnelServer::InitReply resume;
    resume.byteReceivedDelta = -GetParam();
    server->SetInitReplyFor(1, resume);

    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    std::string received;
    auto shutDown = [&] { client.host->ShutDown(); };
    JoinedThread writer([&] { EXPECT_TRUE(client.host->WriteAll(up, kLongMs)); }, shutDown);
    std::atomic<bool> readDone{false};
    JoinedThread reader(
        [&] {
            EXPECT_TRUE(client.host->ReadExactly(down.size(), received, kLongMs));
            readDone = true;
        },
        shutDown);
    server->PushToClient(0, down);
    ASSERT_TRUE(Inits(2));
    const bool done = RunUntil([&] { return server->ReceivedCount(0) >= up.size() && readDone; }, kLongMs);
    writer.Join();
    reader.Join();
    ASSERT_TRUE(done) << "seed " << seed << ", removed " << Removed();

    // The resuming init named what the session had received until the drop.
    const zeltest::InitMessage init = server->Inits()[1].message;
    EXPECT_FALSE(init.firstConnect);
    EXPECT_EQ(init.tail, "fake-session-0");
    // (Were it wrong, the server's resend from there would leave a gap or a
    // repeat in what the client received.)
    EXPECT_LE(init.byteReceived, down.size());
    EXPECT_EQ(Sha256::Of(server->Received(0)), Sha256::Of(up)) << "seed " << seed;
    EXPECT_EQ(Sha256::Of(received), Sha256::Of(down)) << "seed " << seed;
    EXPECT_EQ(session->ReconnectCount(), 1u);
    EXPECT_EQ(session->SentDataBytes() + session->HistoryBytes(), up.size());
    EXPECT_EQ(logger.CountContaining(Tag(session) + " resend "), 1u);
    EXPECT_FALSE(Removed());
}

INSTANTIATE_TEST_SUITE_P(Forget, SessionResumeTest, ::testing::Values(0, 1, 700, 4000));

// Random drops of the tunnel connection (bounded count, seeded): every
// resumable transfer ends with identical streams both ways. The server keeps
// its receive buffer as the reference server does (128 KB, no autotuning):
// with the session's own cap on unacknowledged bytes, what a drop destroys
// then always fits in the history.
// ZEL_RELIABILITY_RUNS sets how many transfers (default 12).
TEST_F(SessionRecoveryTest, RandomDropsLeaveEveryResumedTransferIdentical) {
    TimeSeam::SetSpeed(kSpeed);
    const char* runsText = std::getenv("ZEL_RELIABILITY_RUNS");
    const int runs = runsText ? std::atoi(runsText) : 12;
    const uint64_t seed = Payload::SeedForTest();
    Payload random(seed);
    int identical = 0;
    int drops = 0;
    FakeTunnelServer::Options resumingServer;
    resumingServer.receiveBuffer = kResumingServerReceiveBuffer;
    for (int run = 0; run < runs; ++run) {
        server.reset(new FakeTunnelServer(resumingServer));
        server->SetRelay(FakeTunnelServer::Relay::Sink);
        const size_t size = 1u << 20;
        const std::string up = random.Bytes(size);
        const std::string down = random.Bytes(size);
        const int faults = static_cast<int>(random.Between(1, 3));
        for (int f = 0; f < faults; ++f) {
            FakeTunnelServer::Fault fault;
            fault.connection = static_cast<size_t>(f);
            if (random.Between(0, 1)) {
                fault.afterReceived = random.Between(0, size / faults);
            } else {
                fault.afterSent = random.Between(0, size / faults);
            }
            fault.how = random.Between(0, 1) ? FakeTunnelServer::Drop::Reset : FakeTunnelServer::Drop::Close;
            server->AddFault(fault);
        }
        auto session = Start(ZELProxyChannelResumable);
        ASSERT_TRUE(Established(session));
        std::string received;
        std::thread writer([&] { client.host->WriteAll(up, kLongMs); });
        std::atomic<bool> readDone{false};
        std::thread reader([&] {
            client.host->ReadExactly(down.size(), received, kLongMs);
            readDone = true;
        });
        server->PushToClient(0, down);
        RunUntil([&] { return Removed() || (server->ReceivedCount(0) >= up.size() && readDone); }, kLongMs);
        if (Removed()) {  // let the reader see the end
            boost::system::error_code ignored;
            boost::static_pointer_cast<zel::TcpServantSock>(client.conn->GetSock())
                ->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        }
        writer.join();
        reader.join();
        const bool same = server->Received(0) == up && received == down;
        identical += same ? 1 : 0;
        drops += static_cast<int>(session->ReconnectCount());
        std::string why;
        for (const auto& text : logger.Texts()) {
            if (text.find("data lost") != std::string::npos || text.find("resend") != std::string::npos ||
                text.find("recv close") != std::string::npos || text.find("fail") != std::string::npos) {
                why += text + "; ";
            }
        }
        logger.Clear();
        EXPECT_TRUE(same) << "run " << run << " seed " << seed << ": " << why;
        EXPECT_LE(session->PeakServerUnacked(), kUnackedLimit) << "run " << run;
        if (!same) std::cout << "not identical: run " << run << ": " << why << std::endl;
        session->Close();
        owner->listed.reset();
    }
    std::cout << "reliability: " << identical << " of " << runs << " resumed transfers identical, " << drops
              << " drops survived, seed " << seed << std::endl;
}

// The server says it holds more than was ever written, or less than the
// history still holds: nothing can make the streams whole.
TEST_F(SessionRecoveryTest, ServerCountAboveEverythingWrittenIsDataLost) {
    FakeTunnelServer::InitReply resume;
    resume.byteReceivedDelta = 5;
    boost::shared_ptr<zel::ZELProxySession> session;
    ASSERT_NO_FATAL_FAILURE(CarryThenResumeTo(resume, session));
    EXPECT_TRUE(logger.Contains(Tag(session) + " data lost, initMsg.m_byteReceived:1005 m_sentDataBytes:0"));
    EXPECT_FALSE(session->RelayEnabled());
    // The streams are broken: the client's connection ends at once.
    EXPECT_EQ(owner->drainsAdopted, 0);
}

TEST_F(SessionRecoveryTest, ServerCountBelowTheHistoryIsDataLostWithFullCounters) {
    TimeSeam::SetSpeed(kSpeed);
    FakeTunnelServer::InitReply resume;
    resume.byteReceived = 0;
    server->SetInitReplyFor(1, resume);
    server->SetRelay(FakeTunnelServer::Relay::Sink);
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    const std::string up(1u << 20, 'b');
    std::thread writer([&] { EXPECT_TRUE(client.host->WriteAll(up, kLongMs)); });
    const bool sent = RunUntil([&] { return server->ReceivedCount(0) == up.size(); }, kLongMs);
    writer.join();
    ASSERT_TRUE(sent);
    const uint64_t dropped = session->SentDataBytes();
    ASSERT_GT(dropped, 0u);
    server->DropConnection(0, FakeTunnelServer::Drop::Reset);
    ASSERT_TRUE(RunUntil([&] { return Removed(); }));
    EXPECT_TRUE(logger.Contains(Tag(session) + " data lost, initMsg.m_byteReceived:0 m_sentDataBytes:" +
                                std::to_string(dropped)));
}

// Another server (a balancer's other instance, a restarted one) refuses the
// resume: the streams are cut, so the client's connection must not end as
// if they were whole.
TEST_F(SessionRecoveryTest, ResumeRefusedWithACloseIsDataLost) {
    boost::shared_ptr<zel::ZELProxySession> session;
    ASSERT_NO_FATAL_FAILURE(CarryThenResumeTo(FakeTunnelServer::InitReply::Close("unknown session"), session));
    EXPECT_TRUE(logger.Contains(Tag(session) + " recv close msg, reason:unknown session"));
    EXPECT_TRUE(logger.Contains(Tag(session) + " data lost, resume refused after 1000 bytes sent and 0 received"));
    EXPECT_EQ(owner->drainsAdopted, 0);
}

// A close in answer to a first connect, or to a session's own end, is the
// server's word on a whole stream: what it sent still reaches the client.
TEST_F(SessionRecoveryTest, CloseOnAFirstConnectIsNoDataLoss) {
    server->SetInitReplyFor(0, FakeTunnelServer::InitReply::Close("destination not allowed"));
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(RunUntil([&] { return Removed(); }));
    EXPECT_TRUE(logger.Contains(Tag(session) + " recv close msg, reason:destination not allowed"));
    EXPECT_EQ(logger.CountContaining("data lost"), 0u);
}

// Forced reset -----------------------------------------------------------

TEST_F(SessionRecoveryTest, ResetIsRefusedWithinFiveSecondsOfEstablishing) {
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    TimeSeam::Advance(4000);
    session->ResetConnection();
    EXPECT_EQ(logger.Count("reset connection too short time after established."), 1u);
    EXPECT_EQ(session->ReconnectCount(), 0u);

    TimeSeam::Advance(1000);
    session->ResetConnection();
    EXPECT_TRUE(logger.Contains(Tag(session) + " reset connection to server " + ServerText() +
                                ", sessionId:fake-ses…, idleMs:"));
    EXPECT_EQ(session->ReconnectCount(), 1u);
    ASSERT_TRUE(Inits(2));
    EXPECT_FALSE(server->Inits()[1].message.firstConnect);
    ASSERT_TRUE(Established(session));
    EXPECT_TRUE(logger.Contains(Tag(session) + " recv init ack msg, sessionId:fake-ses…"));
    // The old connection is abandoned, not reported as a loss.
    RunFor(50);
    EXPECT_FALSE(logger.Contains("closed by server"));
}

TEST_F(SessionRecoveryTest, ResetWhileEstablishingOrOnOtherTypesDoesNothing) {
    FakeTunnelServer::InitReply slow;
    slow.kind = FakeTunnelServer::InitReply::Kind::Nothing;
    server->SetInitReply(slow);
    auto direct = Start(ZELProxyChannelDirect);
    ASSERT_TRUE(Inits(1));
    TimeSeam::Advance(6000);
    direct->ResetConnection();
    EXPECT_EQ(direct->ReconnectCount(), 0u);
    EXPECT_FALSE(logger.Contains("reset connection"));
}

}  // namespace
}  // namespace sessiontest
