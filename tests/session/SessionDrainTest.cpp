// A session that ends by the server's doing (its FIN on a non-resumable
// type, or its close message) still hands the local client every byte it
// had accepted for it, then a FIN; bounded by the drain's stall limit and
// by the owner's stop.
#include "service/proxy/ClientDrain.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "platform/TimeSeam.h"
#include "support/ByteSource.h"
#include "support/FakeTunnelServer.h"
#include "support/Payload.h"
#include "support/Sha256.h"
#include "transport/TcpServantSock.h"
#include "transport/TransConn.h"

namespace sessiontest {
namespace {

using zeltest::ByteSource;
using zeltest::FakeTunnelServer;
using zeltest::Payload;
using zeltest::Sha256;

constexpr int kLongMs = 20000;
// Small enough to keep most of a stream waiting inside the library.
constexpr int kTinyBuffer = 4096;

enum class ReadEnd { Open, Eof, Reset };

// One non-blocking read of at most limit bytes; how the connection stands.
ReadEnd ReadStep(int fd, std::string& out, size_t limit = 65536) {
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, std::min(limit, sizeof buffer), MSG_DONTWAIT);
    if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        return ReadEnd::Open;
    }
    if (n == 0) return ReadEnd::Eof;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadEnd::Open : ReadEnd::Reset;
}

void SetBuffer(int fd, int option, int bytes) { ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes), 0); }

// How the server side ends once the destination has sent everything.
enum class ServerEnd { Fin, CloseMsg };

class SessionDrainTest : public SessionTest {
protected:
    // A session whose tunnel server forwards to a destination that sends
    // `bytes` and closes.
    boost::shared_ptr<zel::ZELProxySession> StartDownload(ZELProxyChannelType type, ServerEnd end,
                                                          const std::string& bytes) {
        source.reset(new ByteSource(bytes));
        server.SetRelay(FakeTunnelServer::Relay::Forward);
        server.SetForwardTarget("127.0.0.1", source->Port());
        server.SetCloseOnDestinationEof(std::nullopt);
        if (end == ServerEnd::Fin) server.SetDropOnDestinationEof(FakeTunnelServer::Drop::Close);
        return StartSession(type, server.Ip(), server.Port());
    }
    // The library's end of the local client connection.
    zel::TcpServantSock& LibraryClientSocket() {
        return static_cast<zel::TcpServantSock&>(*client.conn->GetSock());
    }
    std::string LogText() const {
        std::string text;
        for (const std::string& line : logger.Texts()) text += line + "\n";
        return text;
    }
    bool DrainRunning() { return RunUntil([&] { return owner->drainsAdopted == 1; }, kLongMs) && !owner->drains.empty(); }

    void TearDown() override {
        SessionTest::TearDown();
        source.reset();
    }

    FakeTunnelServer server;
    std::unique_ptr<ByteSource> source;
};

struct DrainCase {
    const char* name;
    ZELProxyChannelType type;
    ServerEnd end;
};

class SessionDrainDelivery : public SessionDrainTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(SessionDrainDelivery, ClientPausedUntilTheServerEndedGetsEveryByteThenEof) {
    const DrainCase& c = GetParam();
    Payload payload(Payload::SeedForTest());
    const size_t total = 3u << 20;
    // Ice channels check the framing of what they carry.
    const std::string bytes = c.type == ZELProxyChannelIce ? payload.IceMessages(total) : payload.Bytes(total);
    // The test holds no strong reference: the session goes when its owner
    // lets it go.
    const boost::weak_ptr<zel::ZELProxySession> session = StartDownload(c.type, c.end, bytes);
    const auto holdsAll = [&] {
        const auto live = session.lock();
        return live && live->RecvDataBytes() == bytes.size();
    };
    std::string got;
    ReadEnd end = ReadEnd::Open;
    // Reads until done() holds (true) or the connection ends or time runs out (false).
    const auto readUntil = [&](const std::function<bool()>& done) {
        return RunUntil([&] { return done() || (end = ReadStep(client.host->Fd(), got)) != ReadEnd::Open; }, kLongMs) &&
               end == ReadEnd::Open;
    };

    // The client reads nothing until the server side has ended (or the
    // library holds the whole stream, or stops reading the server because
    // the client lags too far behind).
    if (c.end == ServerEnd::CloseMsg) {
        // A control message is told from data only at the start of a read:
        // it goes out once the library has read every byte before it.
        RunUntil(holdsAll, 3000);
        ASSERT_TRUE(readUntil(holdsAll)) << got.size() << " of " << bytes.size() << "\n" << LogText();
        server.SendClose(0, "destination closed");
    }
    RunUntil([&] { return Removed(); }, 3000);
    ASSERT_FALSE(readUntil([] { return false; })) << got.size() << " of " << bytes.size() << "\n" << LogText();
    EXPECT_EQ(end, ReadEnd::Eof);
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_EQ(Sha256::Of(got), Sha256::Of(bytes));

    EXPECT_TRUE(Removed());
    EXPECT_EQ(logger.CountContaining(") destroy"), 1u);
    EXPECT_EQ(owner->drainsAdopted, 1);
    if (c.end == ServerEnd::Fin) {
        EXPECT_EQ(logger.CountContaining(") closed by server, "), 1u);
    } else {
        EXPECT_EQ(logger.CountContaining(") recv close msg, reason:destination closed"), 1u);
    }
    // Once the client closes too, the drain is over and let go.
    client.host->Close();
    EXPECT_TRUE(RunUntil([&] { return owner->drainsEnded == 1 && owner->drains.empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Types, SessionDrainDelivery,
                         ::testing::Values(DrainCase{"DirectFin", ZELProxyChannelDirect, ServerEnd::Fin},
                                           DrainCase{"DetectFin", ZELProxyChannelDetect, ServerEnd::Fin},
                                           DrainCase{"DirectCloseMsg", ZELProxyChannelDirect, ServerEnd::CloseMsg},
                                           DrainCase{"ResumableCloseMsg", ZELProxyChannelResumable,
                                                     ServerEnd::CloseMsg},
                                           DrainCase{"IceCloseMsg", ZELProxyChannelIce, ServerEnd::CloseMsg}),
                         [](const ::testing::TestParamInfo<DrainCase>& info) { return info.param.name; });

// The ways a drain with bytes still undelivered is cut short: each ends it
// with a reset, so the client cannot take the cut stream for a whole one.
enum class Cut { StallLimit, OwnerStop, ClientReset };

class SessionDrainCut : public SessionDrainTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(SessionDrainCut, UndeliveredBytesEndTheDrainWithoutWaitingForThem) {
    // 30 s of stall limit pass in 0.3 s of real time.
    if (GetParam() == Cut::StallLimit) zel::TimeSeam::SetSpeed(100);
    const std::string bytes = Payload(Payload::SeedForTest()).Bytes(100u << 10);
    StartDownload(ZELProxyChannelDirect, ServerEnd::Fin, bytes);
    // Both kernel buffers tiny: the stream cannot hide in them. (Loopback
    // segments no longer fit the client's buffer then: it takes nothing more.)
    SetBuffer(client.host->Fd(), SO_RCVBUF, kTinyBuffer);
    LibraryClientSocket().set_option(boost::asio::socket_base::send_buffer_size(kTinyBuffer));

    ASSERT_TRUE(DrainRunning());
    EXPECT_GT(owner->drains.front()->Undelivered(), 0u);
    switch (GetParam()) {
        case Cut::StallLimit:
            break;
        case Cut::OwnerStop:
            owner->StopDrains();
            break;
        case Cut::ClientReset:
            client.host->Reset();
            break;
    }
    EXPECT_TRUE(RunUntil([&] { return owner->drains.empty(); }, kLongMs));
    EXPECT_EQ(owner->drainsEnded, GetParam() == Cut::OwnerStop ? 0 : 1);
    EXPECT_EQ(logger.CountContaining("client took nothing for"), GetParam() == Cut::StallLimit ? 1u : 0u);
    if (GetParam() == Cut::ClientReset) return;

    std::string got;
    ReadEnd end = ReadEnd::Open;
    ASSERT_TRUE(RunUntil([&] { return (end = ReadStep(client.host->Fd(), got)) != ReadEnd::Open; }));
    EXPECT_EQ(end, ReadEnd::Reset);
    EXPECT_LT(got.size(), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Ways, SessionDrainCut, ::testing::Values(Cut::StallLimit, Cut::OwnerStop, Cut::ClientReset),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                             switch (info.param) {
                                 case Cut::StallLimit:
                                     return "StallLimit";
                                 case Cut::OwnerStop:
                                     return "OwnerStop";
                                 case Cut::ClientReset:
                                     break;
                             }
                             return "ClientReset";
                         });

// A client that reads slowly but steadily keeps the drain alive past the
// stall limit: the limit counts time without progress, not the drain's age.
TEST_F(SessionDrainTest, SlowButSteadyClientOutlastsTheStallLimit) {
    // The stall limit passes in 1.2 s of real time, well above the gaps
    // between a steady reader's window updates even on a loaded machine.
    zel::TimeSeam::SetSpeed(25);
    const std::string bytes = Payload(Payload::SeedForTest()).Bytes(1200u << 10);
    StartDownload(ZELProxyChannelDirect, ServerEnd::Fin, bytes);
    ASSERT_TRUE(DrainRunning());
    EXPECT_GT(owner->drains.front()->Undelivered(), 0u);

    // 32 KB every 50 ms of real time: the stream takes longer than the
    // stall limit.
    std::string got;
    ReadEnd end = ReadEnd::Open;
    const uint32_t started = zel::TimeSeam::TickCount();
    for (int round = 0; round < 400 && end == ReadEnd::Open; ++round) {
        end = ReadStep(client.host->Fd(), got, 32u << 10);
        RunFor(50);
    }
    EXPECT_EQ(end, ReadEnd::Eof);
    EXPECT_EQ(Sha256::Of(got), Sha256::Of(bytes));
    EXPECT_GT(zel::TimeSeam::TickCount() - started, zel::ClientDrain::kStallLimitMs);
    EXPECT_EQ(logger.CountContaining("client took nothing for"), 0u);
}

}  // namespace
}  // namespace sessiontest
