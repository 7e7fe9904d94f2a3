#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "buffer/QMPacketBuffer.h"
#include "log/QMLogSink.h"
#include "service/proxy/ClientDrain.h"
#include "service/proxy/SentHistory.h"
#include "service/proxy/SessionOwner.h"
#include "service/proxy/ZELProxySession.h"
#include "support/LoopbackClient.h"
#include "support/RecordingLogger.h"
#include "transport/TransSignal.h"

namespace sessiontest {

// The receive buffer a resuming server keeps (the kernel doubles it to
// 128 KB), and what the session may then leave unacknowledged.
constexpr int kResumingServerReceiveBuffer = 65536;
constexpr size_t kUnackedLimit = zel::SentHistory::kHistoryLimit - zel::QMPacketBuffer::kPayloadRoom - 131072;

// Stands in for the channel and the manager: counts, and on removal does
// what the channel does (the "destroy" line, Close, let go).
class FakeOwner : public zel::SessionOwner {
public:
    FakeOwner(ZELProxyChannelType type, const zel::NetAddr& dest) : type(type), dest(dest) {}

    ZELProxyChannelType ChannelType() const override { return type; }
    const zel::NetAddr& DestAddr() const override { return dest; }
    void AddSendBytes(uint32_t n) override {
        sendBytes += n;
        ++sendBlocks;
    }
    void AddRecvBytes(uint32_t n) override {
        recvBytes += n;
        ++recvBlocks;
    }
    bool LocalReceived() const override { return localReceived; }
    void SetLocalReceived() override { localReceived = true; }
    void RemoveSession(const zel::NetAddr& destAddr, const boost::shared_ptr<zel::ZELProxySession>& session) override;
    // As the manager does: starts the drain and holds it until it ends.
    void AdoptDrain(const boost::shared_ptr<zel::ClientDrain>& drain) override;
    // Ends every drain still held (the manager's stop).
    void StopDrains();

    ZELProxyChannelType type;
    zel::NetAddr dest;
    uint64_t sendBytes = 0;
    uint64_t recvBytes = 0;
    uint64_t sendBlocks = 0;
    uint64_t recvBlocks = 0;
    bool localReceived = false;
    int removals = 0;  // every RemoveSession call, the ignored ones included
    bool destMatched = true;
    // The channel's list, of one.
    boost::shared_ptr<zel::ZELProxySession> listed;
    std::list<boost::shared_ptr<zel::ClientDrain>> drains;
    int drainsAdopted = 0;
    int drainsEnded = 0;
};

// The host's callback object, scripted.
class TestCallback : public ZELCQMClientCallback {
public:
    std::string GetLocalBindIP() override {
        ++bindCalls;
        return bindIP;
    }
    void OnSendBytes(unsigned int) override {}
    void OnRecvBytes(unsigned int) override {}
    std::string GetInitExtraData() override {
        ++extraCalls;
        return extra;
    }
    std::string bindIP;
    std::string extra;
    int bindCalls = 0;
    int extraCalls = 0;
};

// Installs the callback for the library (null: none).
void InstallCallback(ZELCQMClientCallback* callback);

// The worker thread is the test's own thread: the loop runs only inside
// RunUntil, so session state can be read between runs without a race.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the loop until pred holds (true) or timeoutMs of real time pass.
    bool RunUntil(const std::function<bool()>& pred, int timeoutMs = 5000);
    // Runs the loop for about ms of real time.
    void RunFor(int ms);
    // Runs ready handlers, never waiting, until pred holds (true) or
    // timeoutMs of real time pass: for many short steps.
    bool PollUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

    // A local client connected to a loopback listener, and the accepted end
    // as the session gets it.
    struct ClientPair {
        std::unique_ptr<zeltest::LoopbackClient> host;
        zel::TransConnPtr conn;
    };
    ClientPair MakeClient();

    // What came back of bytes written through the local client to an
    // echoing server: the writer runs on a thread of its own while the loop
    // runs here, until everything is back, the session was removed or
    // timeoutMs of real time pass.
    struct Echo {
        bool whole = false;  // every byte came back and the session stayed
        bool wrote = false;  // the writer wrote every byte
        std::string echoed;
    };
    Echo EchoThrough(const std::string& up, int timeoutMs);

    // A session of the given type towards server ip:port for destination
    // 10.0.0.5:443, listed by a fake owner; connects and starts its client.
    // serverHost: the server's host name, when the host gave one.
    boost::shared_ptr<zel::ZELProxySession> StartSession(ZELProxyChannelType type, const std::string& serverIp,
                                                         uint16_t serverPort, bool connect = true,
                                                         const std::string& serverHost = "");
    // Writes up to the local client's end from a thread of its own and reads
    // what comes back into echoed while the loop runs (an echoing server);
    // true when all of it was written and as much came back before the
    // session was removed.
    bool EchoThrough(const std::string& up, std::string& echoed, int timeoutMs);
    // Whether the session was removed through its owner.
    bool Removed() const { return owner && owner->removals > 0; }

    boost::asio::io_service io;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    zeltest::RecordingLogger logger;
    // The library's internal log at its most detailed, checked for secrets at the end.
    boost::shared_ptr<zel::QMLogSink> internalLog;
    boost::shared_ptr<FakeOwner> owner;
    ClientPair client;
};

// The proxy record sessions copy when they are made; a password is
// registered as a secret no log may show.
void SetProxy(ZELNetworkProxyType type, const std::string& ip, uint16_t port, const std::string& user = "",
              const std::string& password = "");

}  // namespace sessiontest
