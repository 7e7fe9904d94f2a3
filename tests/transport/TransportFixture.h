#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "support/LoopThread.h"
#include "support/RecordingLogger.h"
#include "transport/PosixPeer.h"
#include "transport/TcpServantSock.h"
#include "transport/TransConn.h"
#include "transport/TransSock.h"

namespace zeltest {

// What one socket emitted. Touched only on the loop thread (read it there
// through LoopThread::Run / WaitUntil).
struct EventLog {
    std::string data;              // received bytes, in delivery order
    std::vector<size_t> chunks;    // size of every received buffer
    std::vector<zel::TransConnPtr> recvConns;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<unsigned int> sent;
    int connects = 0;

    // Hooks the receive, error, send and connect events of sock.
    void Attach(zel::TransSock& sock, bool keepRecvConns = false);
    size_t SentBytes() const;
};

// A logger, a loop, and sockets the test creates on that loop. Sockets made
// through Own are released on the loop before it stops.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    template <typename Sock>
    boost::shared_ptr<Sock> Own() {
        boost::shared_ptr<Sock> sock(new Sock(loop.Service()));
        owned_.push_back(sock);
        return sock;
    }
    // A stream socket accepted on the loop from `peer`, which connects to it.
    boost::shared_ptr<zel::TcpServantSock> AcceptedPair(PosixPeer& peer, int peerReceiveBuffer = 0,
                                                        const std::string& ip = "127.0.0.1");
    // An event log that outlives every socket of the test.
    EventLog& NewLog() {
        logs_.emplace_back();
        return logs_.back();
    }
    // Releases the fixture's references to the sockets made by Own, on the loop.
    void ReleaseOwned();
    // Lets every completion already queued on the loop run.
    void Settle();

    RecordingLogger logger;
    LoopThread loop;

private:
    std::deque<EventLog> logs_;
    std::vector<boost::shared_ptr<void>> owned_;
};

}  // namespace zeltest
