/*
 * Runs one proxy session per test between a loopback client and a server address, with a fake
 * owner in the channel's place. SetUp installs the logs and the client acceptor; StartSession then
 * builds the owner, the client pair and the session. Nothing in the session's loop advances by
 * itself: handlers run only while a test is inside RunUntil, PollUntil, RunFor or an echo helper.
 * Loggers, callback, proxy and clock are process-wide, so TearDown puts them back for the next
 * test.
 */
#include "SessionHarness.h"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <boost/make_shared.hpp>

#include "frame/Config.h"
#include "frame/ProcessState.h"
#include "log/HostLog.h"
#include "log/Log.h"
#include "log/QMLog.h"
#include "platform/TimeSeam.h"
#include "transport/TcpServantSock.h"
#include "transport/TransConn.h"
#include "support/SecretRegistry.h"

namespace sessiontest {
namespace {

constexpr int kInternalLevel = 7;  // "all"

}  // namespace

void FakeOwner::RemoveSession(const zel::NetAddr& destAddr, const boost::shared_ptr<zel::ZELProxySession>& session) {
    // Sticky: one call with a wrong address or port leaves destMatched false, whatever later calls
    // bring.
    destMatched = destMatched && zel::NetAddrIP(destAddr) == zel::NetAddrIP(dest) &&
                  zel::NetAddrPort(destAddr) == zel::NetAddrPort(dest);
    // Every call counts, so "removed once" is the session's doing; like the
    // channel, only the listed session is destroyed.
    ++removals;
    if (!listed || listed != session) return;
    ZEL_INFO("session(%s:%u) destroy", session->ClientIP().c_str(), session->ClientPort());
    session->Close();
    listed.reset();
}

void FakeOwner::AdoptDrain(const boost::shared_ptr<zel::ClientDrain>& drain) {
    ++drainsAdopted;
    // Listed before Start, so that an end reported at any time finds the entry to remove.
    drains.push_back(drain);
    // The callback holds a plain pointer: a shared one would let the drain keep itself alive
    // through its own callback.
    zel::ClientDrain* const adopted = drain.get();
    drain->Start([this, adopted] {
        ++drainsEnded;
        drains.remove_if([adopted](const boost::shared_ptr<zel::ClientDrain>& held) { return held.get() == adopted; });
    });
}

void FakeOwner::StopDrains() {
    std::list<boost::shared_ptr<zel::ClientDrain>> stopping;
    // The member list is emptied first, so an end callback that runs during Stop cannot change the
    // list being walked.
    stopping.swap(drains);
    for (const boost::shared_ptr<zel::ClientDrain>& drain : stopping) drain->Stop();
}

void SessionTest::SetUp() {
    zel::SetHostLogger(&logger);
    internalLog = boost::make_shared<zel::QMLogSink>(kInternalLevel);
    zel::QMLog::Instance().AddSink(internalLog);
    zel::QMLog::Instance().SetLevel(kInternalLevel);
    SetProxy(ZELNetworkProxyNone, "", 0);
    acceptor.reset(new boost::asio::ip::tcp::acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)));
}

void SessionTest::TearDown() {
    if (owner && owner->listed) owner->listed->Close();
    if (owner) owner->listed.reset();
    if (owner) owner->StopDrains();
    client = ClientPair();
    // Handlers still queued by the closes above get to run while the logs are installed, so their
    // lines are scanned below too.
    RunFor(20);
    zel::SetHostLogger(nullptr);
    zel::QMLog::Instance().SetLevel(0);
    zel::QMLog::Instance().RemoveSink(internalLog);
    for (const std::string& line : internalLog->Lines()) {
        zeltest::SecretRegistry::ExpectNoneIn(line, "the internal log line \"" + line + "\"");
    }
    InstallCallback(nullptr);
    zel::TimeSeam::Reset();
    SetProxy(ZELNetworkProxyNone, "", 0);
}

// The predicate is tested before the clock and once per turn, so it may itself read from a socket.
// With a timeout of 0 it is still tested once.
bool SessionTest::RunUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A loop that ran out of work stays stopped, and run_for would return at once without
        // this.
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Like RunUntil, but poll never waits: only ready handlers run between two tests of the predicate,
// at the price of a busy thread.
bool SessionTest::PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.restart();
        io.poll();
    }
    return true;
}

// Real milliseconds, whatever speed TimeSeam is set to; returns sooner if the loop runs out of
// work.
void SessionTest::RunFor(int ms) {
    io.restart();
    io.run_for(std::chrono::milliseconds(ms));
}

bool SessionTest::EchoThrough(const std::string& up, std::string& echoed, int timeoutMs) {
    bool wrote = false;
    // Writes from a second thread, since a large payload can fill the socket buffers and only this
    // thread's loop empties them.
    std::thread writer([&] { wrote = client.host->WriteAll(up, timeoutMs); });
    const bool whole = RunUntil(
        [&] {
            echoed += client.host->ReadSome(1);
            // A removed session also ends the wait as true, so callers must compare echoed
            // themselves.
            return echoed.size() >= up.size() || Removed();
        },
        timeoutMs);
    if (!whole) ::shutdown(client.host->Fd(), SHUT_RDWR);  // let the writer see the end
    writer.join();
    return whole && wrote;
}

SessionTest::ClientPair SessionTest::MakeClient() {
    ClientPair pair;
    pair.host.reset(new zeltest::LoopbackClient("127.0.0.1", acceptor->local_endpoint().port()));
    boost::shared_ptr<zel::TcpServantSock> servant(new zel::TcpServantSock(io));
    // This accept blocks, so the host end has to connect first.
    acceptor->accept(*servant);
    pair.conn = zel::MakeConn(servant);
    return pair;
}

SessionTest::Echo SessionTest::EchoThrough(const std::string& up, int timeoutMs) {
    Echo echo;
    std::thread writer([&] { echo.wrote = client.host->WriteAll(up, timeoutMs); });
    const bool back = RunUntil(
        [&] {
            echo.echoed += client.host->ReadSome(1);
            return echo.echoed.size() >= up.size() || Removed();
        },
        timeoutMs);
    if (!back) ::shutdown(client.host->Fd(), SHUT_RDWR);  // let the writer see the end
    writer.join();
    // Stricter than the other overload: a session removed by now is not whole, even if every byte
    // came back.
    echo.whole = back && echo.wrote && !Removed();
    return echo;
}

boost::shared_ptr<zel::ZELProxySession> SessionTest::StartSession(ZELProxyChannelType type,
                                                                  const std::string& serverIp, uint16_t serverPort,
                                                                  bool connect, const std::string& serverHost) {
    owner = boost::shared_ptr<FakeOwner>(new FakeOwner(type, zel::MakeNetAddr(443, "10.0.0.5")));
    client = MakeClient();
    boost::shared_ptr<zel::ZELProxySession> session(
        new zel::ZELProxySession(io, owner, zel::MakeNetAddr(serverPort, serverIp), client.conn, serverHost));
    // Listed before connecting, because RemoveSession acts only on the listed session and a
    // connect may fail early. With connect false the caller starts both sides.
    owner->listed = session;
    if (connect) {
        EXPECT_TRUE(session->ConnectToServer());
        session->StartClient();
    }
    return session;
}

void InstallCallback(ZELCQMClientCallback* callback) { zel::ProcessState::Instance().callback.Install(callback); }

void SetProxy(ZELNetworkProxyType type, const std::string& ip, uint16_t port, const std::string& user,
              const std::string& password) {
    // Registered before it is used, so that TearDown's scan covers each log line that could repeat
    // it.
    if (!password.empty()) zeltest::SecretRegistry::Register(password);
    ZELNetworkProxyConfig config{type, ip, port, user, password};
    zel::Config::Instance().SetProxy(config);
}

}  // namespace sessiontest
