/*
 * Drives a listening socket with real loopback clients and checks what it accepts, reports and
 * logs. Most tests get an open, started listener whose slots fill `accepted`, `errors` and
 * `acceptEvents` on the loop thread. The test body connects peers from its own thread, waits for a
 * condition on the loop, then checks the results there. Two tests also lower the descriptor limit
 * of the whole process and speed up time, so they must undo both before an assertion can return
 * early.
 */
#include "transport/TcpServerSock.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <ostream>

#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <gtest/gtest.h>

#include "platform/TimeSeam.h"
#include "transport/TransError.h"
#include "transport/TransportFixture.h"

namespace zeltest {
namespace {

using zel::TcpServerSock;
using zel::TransConnPtr;
using zel::TransSockPtr;

class TcpServerSockTest : public TransportTest {
protected:
    // An open, started listener on 127.0.0.1 whose accepted connections are
    // kept in `accepted` when keep is set.
    boost::shared_ptr<TcpServerSock> Listener(bool keep = true) {
        // Own leaves a second reference in the fixture, so dropping the returned pointer alone
        // does not destroy the listener.
        auto listener = Own<TcpServerSock>();
        loop.Run([&] {
            EXPECT_EQ(listener->Open("127.0.0.1"), 1);
            // The slots are connected before Start, so the first accept already finds them.
            listener->AcceptSignal.connect([this, keep](TransSockPtr, TransConnPtr conn) {
                ++acceptEvents;
                // Without keep, the last reference goes when the slot returns; the event is
                // counted either way.
                if (keep) accepted.push_back(conn);
            });
            listener->ConnectErrorSlot([this](TransSockPtr, const zel::QMException& error) {
                errors.emplace_back(error.code, error.message);
            });
            listener->Start(1);
            // The system picks the port, so it is read back here for the clients that connect from
            // the test thread.
            port = listener->LocalPort();
        });
        return listener;
    }
    void TearDown() override {
        // Kept connections hold sockets bound to the loop's service, so they are dropped on the
        // loop while it still runs; the base TearDown stops it.
        loop.Run([this] { accepted.clear(); });
        TransportTest::TearDown();
    }

    // kNoLimit means setrlimit refused and nothing changed. kNotConnected can come from the
    // warm-up, before the limit is touched, or from the client's connect after it; setting
    // `original` again is harmless in both cases.
    enum class Shortage { kNoLimit, kNotConnected, kNoError, kFailed };
    // Lowers the descriptor limit so no accepted socket fits, then connects
    // client: kFailed once the accept has failed and the loop has paused.
    // The caller restores `original` (the limit stays lowered on kFailed,
    // kNotConnected and kNoError). The warm-up peer is the caller's, so that
    // its descriptor stays taken while the limit holds.
    Shortage EnterShortage(const boost::shared_ptr<TcpServerSock>& listener, PosixPeer& first, PosixPeer& client,
                           const rlimit& original) {
        // One accept, release, error emission and timer wait before the limit:
        // they warm the undefined-behaviour sanitizer's type cache, whose misses
        // need descriptors of their own.
        first = PosixPeer::ConnectTo("127.0.0.1", port);
        if (!loop.WaitUntil([&] { return accepted.size() == 1; })) return Shortage::kNotConnected;
        bool waited = false;
        loop.Run([&] {
            // The emitted error lands in `errors` through the listener's slot. It is cleared at
            // once, so that a later entry can only stem from the shortage.
            listener->EmitError(listener, zel::QMException("warm-up", 0));
            errors.clear();
            // Dropping the warm-up connection frees its accepted descriptor before the lowest free
            // one is measured, and lets callers count accepted connections from zero.
            accepted.clear();
            // The handler holds a copy of the pointer, which keeps the timer alive until the wait
            // completes.
            auto timer = std::make_shared<boost::asio::deadline_timer>(loop.Service());
            timer->expires_from_now(boost::posix_time::milliseconds(0));
            timer->async_wait([timer, &waited](const boost::system::error_code&) { waited = true; });
        });
        if (!loop.WaitUntil([&] { return waited; })) return Shortage::kNotConnected;
        // Outstanding completions run first: a descriptor freed after the measurement would leave
        // room below the limit and the accept would succeed.
        Settle();
        // No descriptor left for an accepted socket: the lowest free one is the limit.
        bool limited = false;
        loop.Run([&] {
            // dup returns the lowest free number. If that is 20, then 0 to 19 are taken, and a
            // limit of 20 allows only numbers below 20, so the next accept finds none.
            const int lowestFree = ::dup(0);
            ::close(lowestFree);
            // Copying `original` keeps the hard limit, so the soft one can be raised back without
            // privileges.
            rlimit tight = original;
            tight.rlim_cur = static_cast<rlim_t>(lowestFree);
            limited = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
        });
        if (!limited) return Shortage::kNoLimit;
        // The client's descriptor was created before the limit fell, so connecting needs no new
        // one. The kernel completes the handshake into the backlog even though accept fails.
        if (!client.Connect("127.0.0.1", port)) return Shortage::kNotConnected;
        return loop.WaitUntil([&] { return !errors.empty(); }) ? Shortage::kFailed : Shortage::kNoError;
    }

    // Strong references: a connection stays open while it is in here.
    std::vector<TransConnPtr> accepted;
    std::vector<std::pair<int, std::string>> errors;
    // Counts accepted connections whether kept or not; the unopened-listener test counts errors in
    // it instead.
    int acceptEvents = 0;
    unsigned short port = 0;
};

TEST_F(TcpServerSockTest, OpenBindsLoopbackWithSystemPort) {
    auto listener = Own<TcpServerSock>();
    loop.Run([&] {
        // A refused address returns 0, logs nothing and leaves the listener able to open
        // afterwards.
        EXPECT_EQ(listener->Open(""), 0);
        EXPECT_EQ(listener->Open("127.0.0.1"), 1);
        EXPECT_EQ(listener->LocalIP(), "127.0.0.1");
        EXPECT_NE(listener->LocalPort(), 0);
        boost::asio::socket_base::reuse_address reuse;
        listener->get_option(reuse);
        EXPECT_TRUE(reuse.value());
    });
    EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(TcpServerSockTest, SecondOpenLogsAndStartsNothing) {
    auto listener = Own<TcpServerSock>();
    unsigned short first = 0;
    loop.Run([&] {
        listener->Open("127.0.0.1");
        first = listener->LocalPort();
        // The repeated call still returns 1, but the first binding and its port stay in place;
        // only the log line tells the two calls apart.
        EXPECT_EQ(listener->Open("127.0.0.1"), 1);
        EXPECT_EQ(listener->LocalPort(), first);
    });
    EXPECT_EQ(logger.Texts(), std::vector<std::string>{"tcp acceptor duplicate open! localAddr 127.0.0.1:" +
                                                       std::to_string(first) + "-127.0.0.1:0"});
}

TEST_F(TcpServerSockTest, StartOnUnopenedListenerDoesNothing) {
    auto listener = Own<TcpServerSock>();
    loop.Run([&] {
        // An error counts as an event here, so zero proves that Start did not even report a
        // failure.
        listener->ConnectErrorSlot([this](TransSockPtr, const zel::QMException&) { ++acceptEvents; });
        listener->Start(1);
    });
    Settle();
    loop.Run([&] { EXPECT_EQ(acceptEvents, 0); });
    EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(TcpServerSockTest, TwoClientsGiveTwoDistinctConnections) {
    auto listener = Listener();
    PosixPeer first = PosixPeer::ConnectTo("127.0.0.1", port);
    // The second client connects only after the first was accepted, which fixes the order in
    // `accepted` that the checks below rely on.
    ASSERT_TRUE(loop.WaitUntil([&] { return accepted.size() == 1; }));
    PosixPeer second = PosixPeer::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(loop.WaitUntil([&] { return accepted.size() == 2; })) << accepted.size() << " accepted, " << errors.size() << " errors";
    loop.Run([&] {
        EXPECT_NE(accepted[0], accepted[1]);
        EXPECT_NE(accepted[0]->GetSock(), accepted[1]->GetSock());
        // A client's local port is the remote port of its accepted socket, so this pairs each
        // connection with its client.
        EXPECT_EQ(accepted[0]->RemotePort(), first.LocalPort());
        EXPECT_EQ(accepted[1]->RemotePort(), second.LocalPort());
        EXPECT_EQ(accepted[0]->LocalPort(), port);
        EXPECT_EQ(accepted[0]->TransType(), 1);
        EXPECT_TRUE(errors.empty());
    });
}

TEST_F(TcpServerSockTest, AcceptedSocketLivesOnTheListenersLoopUnstarted) {
    auto listener = Listener();
    PosixPeer client = PosixPeer::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(loop.WaitUntil([&] { return accepted.size() == 1; }));
    ASSERT_TRUE(client.WriteAll("unread"));
    loop.Run([&] {
        auto& sock = dynamic_cast<zel::TcpServantSock&>(*accepted[0]->GetSock());
        // The cast yields the execution_context base of the service, so both sides are addresses
        // of the same type and equality means the same loop.
        EXPECT_EQ(&boost::asio::query(sock.get_executor(), boost::asio::execution::context),
                  &static_cast<boost::asio::execution_context&>(loop.Service()));
    });
    // Not started: the bytes stay unread.
    ASSERT_TRUE(loop.WaitUntil([&] {
        // "unread" is 6 bytes. A started read would have drained them, and available() would not
        // stay at 6.
        return dynamic_cast<zel::TcpServantSock&>(*accepted[0]->GetSock()).available() == 6;
    }));
}

TEST_F(TcpServerSockTest, SlotThatKeepsNothingClosesTheConnection) {
    auto listener = Listener(false);
    PosixPeer client = PosixPeer::ConnectTo("127.0.0.1", port);
    // End of file shows that the accepted socket was closed once the slot returned without storing
    // it.
    EXPECT_EQ(client.WaitReadable(LoopThread::kWaitMs), PosixPeer::Readiness::kEof);
    loop.Run([&] { EXPECT_EQ(acceptEvents, 1); });
}

TEST_F(TcpServerSockTest, KeptConnectionStaysOpenUntilDropped) {
    auto listener = Listener();
    PosixPeer client = PosixPeer::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(loop.WaitUntil([&] { return accepted.size() == 1; }));
    // A timeout means neither data nor end of file arrived, so the kept reference holds the
    // connection open.
    EXPECT_EQ(client.WaitReadable(50), PosixPeer::Readiness::kTimeout);
    loop.Run([&] { accepted.clear(); });
    EXPECT_EQ(client.WaitReadable(LoopThread::kWaitMs), PosixPeer::Readiness::kEof);
}

TEST_F(TcpServerSockTest, StoppedListenerReleasesWhatItAccepts) {
    auto listener = Listener();
    // Set after Start but before the client connects, so the flag has to take effect on an accept
    // that is already under way.
    loop.Run([&] { listener->stopped = 1; });
    PosixPeer client = PosixPeer::ConnectTo("127.0.0.1", port);
    EXPECT_EQ(client.WaitReadable(LoopThread::kWaitMs), PosixPeer::Readiness::kEof);
    // Gives a late event the chance to arrive; otherwise the zero below could merely be early.
    Settle();
    loop.Run([&] {
        EXPECT_EQ(acceptEvents, 0);
        EXPECT_TRUE(errors.empty());
    });
}

TEST_F(TcpServerSockTest, ReleasedListenerEmitsNothingAndCloses) {
    auto listener = Listener();
    boost::weak_ptr<TcpServerSock> weak = listener;
    // The fixture still holds its reference after this, so the listener goes in ReleaseOwned, also
    // on the loop. The expired pointer then shows that a pending accept does not keep it alive.
    loop.Run([&] { listener.reset(); });
    ReleaseOwned();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(PosixPeer::ConnectTo("127.0.0.1", port).Valid()) << "still listening";
    Settle();
    loop.Run([&] {
        EXPECT_EQ(acceptEvents, 0);
        EXPECT_TRUE(errors.empty());
    });
}

// Out of descriptors, an accept at once would only fail again: the loop
// waits kAcceptRetryMs between tries, reports each failure, and takes the
// waiting connection once descriptors are free.
TEST_F(TcpServerSockTest, AcceptErrorIsReportedAndTheLoopGoesOn) {
    auto listener = Listener();
    // Both peers live in the test so their descriptors stay taken; one freed under the lowered
    // limit would let the accept through.
    PosixPeer first = PosixPeer::Unconnected("127.0.0.1");
    PosixPeer client = PosixPeer::Unconnected("127.0.0.1");
    ASSERT_TRUE(client.Valid());
    rlimit original;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const Shortage shortage = EnterShortage(listener, first, client, original);
    // Skipping here needs no cleanup, because the limit was not changed.
    if (shortage == Shortage::kNoLimit) GTEST_SKIP() << "cannot lower the descriptor limit";
    // Outcomes are stored and asserted only after the limit and the time speed are restored. An
    // ASSERT returns at once and would leave both altered for later tests.
    const bool connected = shortage != Shortage::kNotConnected;
    const bool failed = shortage == Shortage::kFailed;
    // Real time: the first retry is half a second away, far beyond these turns of the loop.
    Settle();
    size_t errorsWhilePaused = 0;
    bool pausedAfterError = false;
    loop.Run([&] {
        errorsWhilePaused = errors.size();
        pausedAfterError = listener->AcceptPaused();
    });
    // Sped up, the tries go on while the shortage lasts.
    zel::TimeSeam::SetSpeed(50);
    // Three errors are the first failure plus two retries. If the shortage never took hold, the
    // wait is skipped.
    const bool retried = failed && loop.WaitUntil([&] { return errors.size() >= 3; });
    loop.Run([&] { ::setrlimit(RLIMIT_NOFILE, &original); });
    zel::TimeSeam::Reset();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(failed);
    EXPECT_EQ(errorsWhilePaused, 1u);
    EXPECT_TRUE(pausedAfterError);
    EXPECT_TRUE(retried);
    // The connection still waits in the backlog; the next accept takes it.
    ASSERT_TRUE(loop.WaitUntil([&] { return accepted.size() == 1; }));
    loop.Run([&] {
        EXPECT_FALSE(listener->AcceptPaused());
        EXPECT_EQ(errors[0].first, zel::kTransErrAccept);
        EXPECT_EQ(errors[0].second, "tcp ipv4 acceptor accept error(24):Too many open files! localAddr 127.0.0.1:" +
                                        std::to_string(port));
        for (const auto& error : errors) EXPECT_EQ(error, errors[0]);
        // The port shows that this is the client that connected during the shortage, not a new
        // connection.
        EXPECT_EQ(accepted[0]->RemotePort(), client.LocalPort());
    });
}

// Closed while paused by a shortage, the listener reports itself unpaused,
// and no accept or error follows when the retry would have fallen due.
TEST_F(TcpServerSockTest, CloseDuringAcceptPauseEndsTheRetry) {
    auto listener = Listener();
    PosixPeer first = PosixPeer::Unconnected("127.0.0.1");
    PosixPeer client = PosixPeer::Unconnected("127.0.0.1");
    ASSERT_TRUE(client.Valid());
    rlimit original;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const Shortage shortage = EnterShortage(listener, first, client, original);
    size_t errorsAtClose = 0;
    bool pausedAtClose = false;
    // State is read, the listener closed and the limit restored in one turn of the loop, so no
    // retry can slip in between and find free descriptors.
    loop.Run([&] {
        pausedAtClose = listener->AcceptPaused();
        errorsAtClose = errors.size();
        listener->Close();
        ::setrlimit(RLIMIT_NOFILE, &original);
    });
    if (shortage == Shortage::kNoLimit) GTEST_SKIP() << "cannot lower the descriptor limit";
    ASSERT_EQ(shortage, Shortage::kFailed);
    EXPECT_TRUE(pausedAtClose);
    // Wait, through the time seam, well past the moment the retry was due.
    zel::TimeSeam::SetSpeed(50);
    bool pastRetry = false;
    loop.Run([&] {
        auto timer = std::make_shared<boost::asio::deadline_timer>(loop.Service());
        timer->expires_from_now(zel::TimeSeam::Duration(4 * TcpServerSock::kAcceptRetryMs));
        timer->async_wait([timer, &pastRetry](const boost::system::error_code&) { pastRetry = true; });
    });
    // The result is asserted only after Reset, so a failed wait does not leave time sped up.
    const bool waited = loop.WaitUntil([&] { return pastRetry; });
    zel::TimeSeam::Reset();
    ASSERT_TRUE(waited);
    Settle();
    loop.Run([&] {
        EXPECT_EQ(errors.size(), errorsAtClose) << (errors.empty() ? std::string() : errors.back().second);
        EXPECT_FALSE(listener->AcceptPaused());
        // The client was still waiting and descriptors are free again, so a surviving retry would
        // have accepted it.
        EXPECT_TRUE(accepted.empty());
    });
}

struct ErrorKind {
    const char* name;
    int value;
    bool shortage;
};

// GoogleTest finds this by argument lookup and prints the name in failures instead of raw bytes.
void PrintTo(const ErrorKind& kind, std::ostream* out) { *out << kind.name; }

// IsShortage is called without a listener, so no loop or logger is needed.
class ShortageTest : public ::testing::TestWithParam<ErrorKind> {};

TEST_P(ShortageTest, OnlyLackOfDescriptorsOrMemoryWaits) {
    const boost::system::error_code error(GetParam().value, boost::system::system_category());
    EXPECT_EQ(TcpServerSock::IsShortage(error), GetParam().shortage) << error.message();
}

// The name generator turns each errno name into the test suffix, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(AcceptErrors, ShortageTest,
                         ::testing::Values(ErrorKind{"EMFILE", EMFILE, true}, ErrorKind{"ENFILE", ENFILE, true},
                                           ErrorKind{"ENOBUFS", ENOBUFS, true}, ErrorKind{"ENOMEM", ENOMEM, true},
                                           ErrorKind{"EBADF", EBADF, false}, ErrorKind{"EINVAL", EINVAL, false},
                                           ErrorKind{"ECONNABORTED", ECONNABORTED, false},
                                           ErrorKind{"EPERM", EPERM, false}),
                         [](const ::testing::TestParamInfo<ErrorKind>& info) { return std::string(info.param.name); });

TEST_F(TcpServerSockTest, StreamOperationsAreBaseDefaults) {
    auto listener = Listener();
    loop.Run([&] {
        EXPECT_EQ(listener->TransType(), 1);
        EXPECT_EQ(listener->IsConnected(), 1);
        EXPECT_EQ(listener->RemoteIP(), "");
        EXPECT_EQ(listener->RemotePort(), 0);
        EXPECT_EQ(listener->SetOptions(131072), 1);
        // Sending on a listener must go unnoticed: no error is emitted and nothing is logged.
        listener->Send(zel::MakePacket("x", 1));
    });
    Settle();
    loop.Run([&] { EXPECT_TRUE(errors.empty()); });
    EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(TcpServerSockTest, ClosedListenerQueriesLog) {
    auto listener = Own<TcpServerSock>();
    loop.Run([&] {
        EXPECT_EQ(listener->LocalIP(), "");
        // 65535 is the failure value, so it differs from 0, which an open stream-less query such
        // as RemotePort gives.
        EXPECT_EQ(listener->LocalPort(), 65535);
    });
    EXPECT_EQ(logger.Texts(), (std::vector<std::string>{"TcpServerSock::LocalIP error(9):Bad file descriptor! ",
                                                        "TcpServerSock::LocalPort error(9):Bad file descriptor! "}));
}

}  // namespace
}  // namespace zeltest
