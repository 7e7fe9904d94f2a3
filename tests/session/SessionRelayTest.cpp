/*
 * Runs one tunnel session between a client socket and a fake tunnel server and checks that bytes
 * pass both ways unchanged, in order and within the queue and history limits, and how a session
 * ends. A test sets the server's replies before Start, because the session sends its init soon
 * after, then waits in Established until relaying is on. From there data enters through
 * client.host or PushToClient, and RunUntil polls the session, the server's records, the log and
 * the owner's counters. Large blocking reads and writes sit on their own threads, so the test
 * thread stays free to poll. Those threads are joined before the buffers they fill are compared.
 */
#include "service/proxy/ZELProxySession.h"

#include <chrono>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "support/FakeTunnelServer.h"
#include "support/JoinedThread.h"
#include "support/Payload.h"
#include "support/Sha256.h"
#include "support/TunnelWire.h"

namespace sessiontest {
namespace {

using zeltest::FakeTunnelServer;
using zeltest::JoinedThread;
using zeltest::Payload;
using zeltest::Sha256;

// Upper limit for waits and blocking calls that move megabytes; waits on a few bytes or one event
// use the default limit.
constexpr int kLongMs = 20000;

// The server is a plain member, so it is listening before the test body calls Start, and C++
// destroys it before the members of the SessionTest base.
class SessionRelayTest : public SessionTest {
protected:
    boost::shared_ptr<zel::ZELProxySession> Start(ZELProxyChannelType type) {
        return StartSession(type, server.Ip(), server.Port());
    }
    // Returns false if relaying does not start in time, so callers wrap it in ASSERT_TRUE: later
    // steps mean nothing without a relay.
    bool Established(const boost::shared_ptr<zel::ZELProxySession>& session) {
        return RunUntil([&] { return session->RelayEnabled(); });
    }
    FakeTunnelServer server;
};

TEST_F(SessionRelayTest, InitAckEnablesRelayAndDrainsDataQueuedBeforeIt) {
    FakeTunnelServer::InitReply reply;
    // The delay opens a window in which the init has arrived but is not yet acknowledged. The
    // client's write below has to land in that window for the queue to be observable.
    reply.delayMs = 300;
    reply.withPublicAddr = true;
    reply.publicIp = "198.51.100.7";
    reply.publicPort = 4242;
    server.SetInitReply(reply);
    server.SetRelay(FakeTunnelServer::Relay::Sink);
    auto session = Start(ZELProxyChannelResumable);

    ASSERT_TRUE(RunUntil([&] { return server.Inits().size() >= 1; }));
    const zeltest::InitMessage init = server.Inits()[0].message;
    EXPECT_TRUE(init.firstConnect);
    EXPECT_EQ(init.byteReceived, 0u);
    EXPECT_FALSE(init.directChannel);
    EXPECT_EQ(init.destIp, "10.0.0.5");
    EXPECT_EQ(init.destPort, 443);
    EXPECT_FALSE(init.hasTail);  // no host callback installed

    ASSERT_TRUE(client.host->WriteAll("queued before the ack"));
    // A non-empty queue proves the session has already read the client's bytes, so the zero count
    // at the server shows them being held back, not merely still on their way.
    ASSERT_TRUE(RunUntil([&] { return session->ToServerQueueSize() > 0; }));
    EXPECT_FALSE(session->RelayEnabled());
    EXPECT_EQ(server.ReceivedCount(0), 0u);

    ASSERT_TRUE(Established(session));
    // "queued before the ack" is 21 bytes, and the same 21 must appear in the owner's sendBytes:
    // data queued early is counted once, not again when it is drained.
    ASSERT_TRUE(RunUntil([&] { return server.ReceivedCount(0) == 21; }));
    EXPECT_EQ(server.Received(0), "queued before the ack");
    EXPECT_EQ(session->ToServerQueueSize(), 0u);
    EXPECT_EQ(session->SessionId(), "fake-session-0");
    EXPECT_EQ(session->PublicIP(), "198.51.100.7");
    EXPECT_EQ(session->PublicPort(), 4242);
    EXPECT_EQ(owner->sendBytes, 21u);
    EXPECT_EQ(logger.Count("zelproxy local packet received."), 1u);
    EXPECT_TRUE(logger.Contains("send init msg."));
    // The log carries only the first eight characters of the session id, while SessionId() returns
    // it whole.
    EXPECT_TRUE(logger.Contains("recv init ack msg, sessionId:fake-ses…"));
}

// Moves `bytes` each way at once and compares the streams by digest.
struct IntegrityCase {
    ZELProxyChannelType type;
    // Requested size for each direction; the Ice payload is built from messages, so the checks use
    // the real lengths of the strings.
    size_t bytes;
};

class SessionIntegrityTest : public SessionRelayTest, public ::testing::WithParamInterface<IntegrityCase> {};

TEST_P(SessionIntegrityTest, SeveralMegabytesBothWaysArriveByteExact) {
    const uint64_t seed = Payload::SeedForTest();
    Payload payload(seed);
    const bool ice = GetParam().type == ZELProxyChannelIce;
    // An Ice session ends on data that breaks its framing, so random bytes will not do there and
    // the payload must consist of well-formed messages.
    const std::string up = ice ? payload.IceMessages(GetParam().bytes) : payload.Bytes(GetParam().bytes);
    const std::string down = ice ? payload.IceMessages(GetParam().bytes) : payload.Bytes(GetParam().bytes);

    server.SetRelay(FakeTunnelServer::Relay::Sink);
    auto session = Start(GetParam().type);
    ASSERT_TRUE(Established(session));  // type 1 drops what comes before

    std::string received;
    // `received` belongs to the reader thread until it is joined; this flag is the only part of
    // its progress the test thread may look at meanwhile.
    std::atomic<bool> readDone{false};
    std::thread writer([&] { EXPECT_TRUE(client.host->WriteAll(up, kLongMs)); });
    std::thread reader([&] {
        EXPECT_TRUE(client.host->ReadExactly(down.size(), received, kLongMs));
        readDone = true;
    });
    server.PushToClient(0, down);
    const bool done = RunUntil([&] { return readDone && server.ReceivedCount(0) >= up.size(); }, kLongMs);
    // Both joins come before the ASSERT, which returns from the test on failure: destroying a
    // std::thread that is still joinable terminates the process.
    writer.join();
    reader.join();
    ASSERT_TRUE(done) << "seed " << seed;

    EXPECT_EQ(Sha256::Of(server.Received(0)), Sha256::Of(up));
    EXPECT_EQ(Sha256::Of(received), Sha256::Of(down));
    EXPECT_EQ(owner->sendBytes, up.size());
    EXPECT_EQ(owner->recvBytes, down.size());
    EXPECT_EQ(session->RecvDataBytes(), down.size());
    EXPECT_FALSE(logger.Contains("ice data"));
    EXPECT_FALSE(Removed());
    const bool resumable = GetParam().type == ZELProxyChannelIce || GetParam().type == ZELProxyChannelResumable;
    // For resumable types each byte sent is either still in the history or counted as dropped from
    // it, so the two add up to the whole stream. The other types keep no history, and both
    // counters stay at 0.
    EXPECT_EQ(session->SentDataBytes() + session->HistoryBytes(), resumable ? up.size() : 0u);
}

// 4u << 20 is 4,194,304 bytes each way.
INSTANTIATE_TEST_SUITE_P(Types, SessionIntegrityTest,
                         ::testing::Values(IntegrityCase{ZELProxyChannelDirect, 4u << 20},
                                           IntegrityCase{ZELProxyChannelIce, 4u << 20},
                                           IntegrityCase{ZELProxyChannelResumable, 4u << 20},
                                           IntegrityCase{ZELProxyChannelDetect, 4u << 20}));

TEST_F(SessionRelayTest, IceFramingBrokenByClientEndsSessionWithCloseMessage) {
    auto session = Start(ZELProxyChannelIce);
    ASSERT_TRUE(Established(session));
    // Twenty 'x' bytes form no valid Ice message; the zero count below shows that they are not
    // forwarded before the session gives up.
    ASSERT_TRUE(client.host->WriteAll(std::string(20, 'x')));
    ASSERT_TRUE(RunUntil([&] { return Removed(); }));
    EXPECT_EQ(logger.Count("session(127.0.0.1:" + std::to_string(session->ClientPort()) +
                           ") ice data from client error!"),
              1u);
    // The session can be removed before the server has read the close message, so its arrival
    // needs a wait of its own.
    ASSERT_TRUE(RunUntil([&] { return server.ClientCloses().size() >= 1; }));
    EXPECT_EQ(server.ReceivedCount(0), 0u);
    // Broken framing: nothing is drained to the client.
    EXPECT_EQ(owner->drainsAdopted, 0);
}

// Bad framing from the server ends the session and sends a close message just as bad framing from
// the client does, but the matching log line is not written.
TEST_F(SessionRelayTest, NonIceFirstServerChunkClosesWithoutItsLine) {
    auto session = Start(ZELProxyChannelIce);
    ASSERT_TRUE(Established(session));
    server.PushToClient(0, std::string(30, 'y'));
    ASSERT_TRUE(RunUntil([&] { return Removed(); }));
    EXPECT_FALSE(logger.Contains("ice data from server error!"));
    EXPECT_TRUE(RunUntil([&] { return server.ClientCloses().size() >= 1; }));
}

// The host stops reading: the client queue grows to its limit and the
// session ends; nothing is written out of order meanwhile.
TEST_F(SessionRelayTest, ClientThatStopsReadingFillsQueueToItsLimit) {
    auto session = Start(ZELProxyChannelResumable);
    // A small receive buffer, set before anything is pushed, limits how much the kernel can absorb
    // for a client that never reads. Most of the 16 MiB then has to back up towards the session's
    // own queue.
    int small = 4096;
    ASSERT_EQ(::setsockopt(client.host->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(Established(session));
    Payload payload(Payload::SeedForTest());
    server.PushToClient(0, payload.Bytes(16u << 20));

    ASSERT_TRUE(RunUntil([&] { return session->ToClientQueueSize() >= 100; }, kLongMs));
    ASSERT_TRUE(RunUntil([&] { return Removed(); }, kLongMs));
    EXPECT_GE(logger.CountContaining("sendToClientBuffer size:"), 1u);
    // The queue is empty again once the session is removed, so the length it reached can only be
    // read from the log.
    EXPECT_TRUE(logger.Contains("sendToClientBuffer size:5000"));
    EXPECT_EQ(logger.CountContaining(") send to client buffer full error."), 1u);
    EXPECT_EQ(session->ToClientQueueSize(), 0u);  // Close dropped it
    EXPECT_EQ(owner->drainsAdopted, 0);
}

// A host that reads, only slower than the tunnel delivers: the server socket
// is held instead of the queue growing, so the session neither logs queue
// lengths nor ends, and every byte arrives in order.
TEST_F(SessionRelayTest, SlowReaderIsServedWithoutQueueGrowth) {
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    const std::string down = Payload(Payload::SeedForTest()).Bytes(8u << 20);
    server.PushToClient(0, down);
    std::string received;
    std::atomic<size_t> receivedBytes{0};
    std::thread reader([&] {
        // Small reads with short pauses: always progressing, never keeping up.
        while (received.size() < down.size()) {
            const std::string piece = client.host->ReadSome(kLongMs);
            // An empty piece means no more data came; the reader stops, and the wait below then
            // runs out and reports how far it got.
            if (piece.empty()) return;
            received += piece;
            receivedBytes = received.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    size_t longestQueue = 0;
    const bool done = RunUntil(
        [&] {
            // Sampled on each poll, so a short peak between two polls can be missed; the check
            // that no queue length was logged backs this one up.
            longestQueue = std::max(longestQueue, session->ToClientQueueSize());
            return receivedBytes >= down.size();
        },
        kLongMs);
    reader.join();
    ASSERT_TRUE(done) << receivedBytes << " of " << down.size();
    EXPECT_EQ(Sha256::Of(received), Sha256::Of(down));
    EXPECT_LT(longestQueue, zel::RelayQueue::kQueueWarn);
    EXPECT_EQ(logger.CountContaining("sendToClientBuffer size:"), 0u);
    EXPECT_FALSE(Removed());
}

// The server stops reading: client data waits in order, the history stays
// bounded and counts what it let go; once the server reads again everything
// arrives as written.
TEST_F(SessionRelayTest, ServerThatStopsReadingKeepsHistoryBoundedAndLosesNothing) {
    server.SetRelay(FakeTunnelServer::Relay::Sink);
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    // Paused only after the init exchange, so that what stalls is relayed data and not the start
    // of the session.
    server.SetReadingPaused(true);
    const std::string up = Payload(Payload::SeedForTest()).Bytes(3u << 20);
    // The ASSERT below can return before Join(), which a plain std::thread would not survive. The
    // second callback shuts the client socket down, which ends a write that is still blocked.
    JoinedThread writer([&] { EXPECT_TRUE(client.host->WriteAll(up, kLongMs)); }, [&] { client.host->ShutDown(); });

    ASSERT_TRUE(RunUntil([&] { return session->ToServerQueueSize() >= 100; }, kLongMs));
    EXPECT_LE(session->HistoryBytes(), zel::SentHistory::kHistoryLimit);
    // Holds in mid-transfer too, with packets still queued: the owner's count and the history
    // advance by the same bytes.
    EXPECT_EQ(session->SentDataBytes() + session->HistoryBytes(), owner->sendBytes);
    EXPECT_TRUE(logger.Contains("sendToServerBuffer size:"));

    server.SetReadingPaused(false);
    const bool done = RunUntil([&] { return server.ReceivedCount(0) >= up.size(); }, kLongMs);
    writer.Join();
    ASSERT_TRUE(done);
    EXPECT_EQ(Sha256::Of(server.Received(0)), Sha256::Of(up));
    EXPECT_EQ(session->SentDataBytes() + session->HistoryBytes(), up.size());
    EXPECT_LE(session->HistoryBytes(), zel::SentHistory::kHistoryLimit);
    // The history lets go of no more than it must, so after 3 MiB it ends less than one packet's
    // payload below its limit.
    EXPECT_GT(session->HistoryBytes(), zel::SentHistory::kHistoryLimit - zel::QMPacketBuffer::kPayloadRoom);
    EXPECT_EQ(session->ToServerQueueSize(), 0u);
    EXPECT_FALSE(Removed());
}

// A client that speaks first loses nothing on a direct channel: what it
// sends before the init-ack goes out, in order, once relaying starts.
TEST_F(SessionRelayTest, DirectTypeHoldsClientDataUntilRelay) {
    FakeTunnelServer::InitReply reply;
    reply.delayMs = 200;
    server.SetInitReply(reply);
    server.SetRelay(FakeTunnelServer::Relay::Sink);
    auto session = Start(ZELProxyChannelDirect);
    ASSERT_TRUE(RunUntil([&] { return server.Inits().size() >= 1; }));
    EXPECT_TRUE(server.Inits()[0].message.directChannel);
    ASSERT_TRUE(client.host->WriteAll("early"));
    // 50 ms is well inside the 200 ms ack delay, giving the session time to read "early" while it
    // still may not relay.
    RunFor(50);
    ASSERT_TRUE(Established(session));
    ASSERT_TRUE(client.host->WriteAll("late"));
    // "early" and "late" are 5 + 4 = 9 bytes; the exact string shows that the held part goes out
    // first.
    ASSERT_TRUE(RunUntil([&] { return server.ReceivedCount(0) == 9; }));
    EXPECT_EQ(server.Received(0), "earlylate");
    EXPECT_EQ(owner->sendBytes, 9u);
}

// The callback's extra data goes into the first init whole, also when it
// is longer than one packet buffer holds.
class SessionExtraDataTest : public SessionRelayTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SessionExtraDataTest, FirstInitCarriesTheExtraDataWhole) {
    TestCallback callback;
    callback.extra = Payload(7).Bytes(GetParam());
    InstallCallback(&callback);
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    ASSERT_EQ(server.Inits().size(), 1u);
    const zeltest::InitMessage init = server.Inits()[0].message;
    // Holds for size 0 as well: an installed callback with empty data still yields a tail, whereas
    // without a callback the init has none.
    EXPECT_TRUE(init.hasTail);
    EXPECT_EQ(init.tail, callback.extra);
    EXPECT_EQ(callback.extraCalls, 1);
    EXPECT_TRUE(server.Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SessionExtraDataTest, ::testing::Values(0u, 100u, 1900u, 5000u));

// Teardown ----------------------------------------------------------------

TEST_F(SessionRelayTest, ClientClosingSendsFourteenByteCloseThenDestroy) {
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    const std::string tag = "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    client.host->Close();
    ASSERT_TRUE(RunUntil([&] { return Removed(); }));
    ASSERT_TRUE(RunUntil([&] { return server.ClientCloses().size() >= 1; }));
    // Compares everything recorded for the connection, so a stray byte before or after the close
    // message fails too.
    EXPECT_EQ(server.ConnectionBytes(0), zeltest::ClientCloseMessage());
    EXPECT_EQ(zeltest::ClientCloseMessage().size(), 14u);

    const auto texts = logger.Texts();
    // Gives the index of the first exact match, or texts.size() if the line is absent. With 5
    // lines a missing one yields 5 and would pass as "later", hence the separate checks against
    // the size for the first and last line.
    auto at = [&texts](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    ASSERT_LT(at(tag + " close by client."), static_cast<long>(texts.size()));
    EXPECT_LT(at(tag + " close by client."), at(tag + " send close msg."));
    EXPECT_LT(at(tag + " send close msg."), at(tag + " destroy"));
    EXPECT_LT(at(tag + " destroy"), static_cast<long>(texts.size()));
    EXPECT_EQ(owner->drainsAdopted, 0);
}

// This type reconnects after a lost connection, but a close message is final: the session finishes
// and the server sees no second connection.
TEST_F(SessionRelayTest, CloseMessageFromServerEndsSessionWithoutReconnect) {
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    server.SendClose(0, "bye");
    ASSERT_TRUE(RunUntil([&] { return Removed(); }));
    EXPECT_TRUE(session->Finished());
    EXPECT_TRUE(logger.Contains(") recv close msg, reason:bye"));
    RunFor(100);
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST_F(SessionRelayTest, CloseIsIdempotentAndSilencesEverything) {
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    session->Close();
    session->Close();
    session->RemoveFromChannel();
    session->RemoveFromChannel();
    // Two calls, yet the owner hears of the removal once.
    EXPECT_EQ(owner->removals, 1);
    server.SendClose(0, "late");
    RunFor(50);
    EXPECT_FALSE(logger.Contains("recv close msg"));
}

TEST_F(SessionRelayTest, OwnerGoneMeansNoCallIntoIt) {
    auto session = Start(ZELProxyChannelResumable);
    ASSERT_TRUE(Established(session));
    // Drops the owner's reference first, since it is reached through the owner; the local
    // `session` then keeps the object alive.
    owner->listed.reset();
    owner.reset();  // the channel is gone; the session lives on through us
    ASSERT_TRUE(client.host->WriteAll("after the owner"));
    // "after the owner" is 15 bytes: relaying goes on although there is no owner left to count
    // them.
    ASSERT_TRUE(RunUntil([&] { return server.ReceivedCount(0) == 15; }));
    server.SendClose(0, "bye");
    RunFor(50);
    EXPECT_TRUE(session->Finished());
    // Closing a session that has already finished, with no owner to notify, must also do no harm.
    session->Close();
}

}  // namespace
}  // namespace sessiontest
