/*
 * Runs a RelayLoop on its own thread and talks to it as real clients over loopback sockets or
 * pipes, with a LoopbackPeer accepting the connections the loop opens. Bytes go from the client
 * through the loop to the peer, and the answer comes back the same way. Listeners, stdio sessions
 * and the linger are set up first, then StartLoop runs the loop, and the fixture stops and joins
 * it at the end. What the loop reports arrives on a callback and is kept under a mutex for the
 * test to read.
 */
#include "RelayLoop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Endpoint.h"
#include "RelayDirection.h"

namespace zelforward {
namespace {

// Limits each single wait, not a whole transfer, so a slow transfer that keeps moving does not
// time out.
constexpr int kIoTimeoutMs = 10000;
// Must stay well above the 300 ms pause after which the session-like peer answers; otherwise the
// client's end would reach that peer before it has spoken.
constexpr int64_t kTestLingerMs = 1000;

const bool kSigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Port 0 asks the system for a free port when the address is bound. Callers pass
// sizeof(sockaddr_in) as the length, since only that part of the storage is filled.
sockaddr_storage Loopback(unsigned port) {
    sockaddr_storage address{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// True also when poll reports only an error or a hang-up; the read or write that follows then
// shows which. A timeout gives false.
bool WaitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, kIoTimeoutMs) == 1;
}

// A send may take only part of the data, so the loop goes on from the offset reached.
bool SendAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (!WaitFor(fd, POLLOUT)) {
            return false;
        }
        // Without MSG_NOSIGNAL, a peer that closed early could raise SIGPIPE here.
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer's end (true) or a failure or timeout (false).
bool ReadToEnd(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        if (!WaitFor(fd, POLLIN)) {
            return false;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Has no wait of its own and so needs a blocking write end: on a non-blocking one, a full pipe
// would count as a failure.
bool SendAllToPipe(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int ConnectTo(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage address = Loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The same seed gives the same bytes, so a failure can be repeated with identical data.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// Plays the library's listener: accepts on 127.0.0.1 and serves each
// connection on its own thread, either echoing or answering after the end.
class LoopbackPeer {
public:
    enum class Mode {
        // Sends back each block as it is read, so the client must read while it is still writing
        // large data.
        kEcho,
        // Answers only after the client's end has arrived, or after a wait has run out.
        kCountThenClose,
        // Like a tunnel session: answers once the request has paused, and
        // ends without an answer when the client's end comes first.
        kEndsOnClientEnd,
    };

    explicit LoopbackPeer(Mode mode) : mode_(mode) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_storage address = Loopback(0);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)), 0);
        // Once listen has returned, the kernel queues connections, so a client may connect before
        // the accepting thread has run.
        EXPECT_EQ(::listen(listener_, 64), 0);
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = AddressPort(bound);
        // Started last: the thread uses the listening socket and the members, which all have to be
        // set up by then.
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    // The flag is set before the shutdown, so that the thread woken by it finds the flag and
    // leaves. The socket is closed only after the join, because a closed number could be reused
    // while the thread still polls it. The workers are joined last, when no new one can be added.
    ~LoopbackPeer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (std::thread& worker : workers_) {
            worker.join();
        }
    }

    unsigned Port() const { return port_; }
    int Accepted() const { return accepted_; }

private:
    void AcceptLoop() {
        while (!stop_) {
            // A timeout only leads back to the check of the stop flag, so an idle peer keeps
            // accepting.
            if (!WaitFor(listener_, POLLIN)) {
                continue;
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++accepted_;
            // Only the accepting thread adds workers, and the destructor reads the list after
            // joining it, so the vector needs no lock.
            workers_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    void Serve(int fd) {
        if (mode_ == Mode::kEndsOnClientEnd) {
            ServeLikeASession(fd);
            return;
        }
        char buffer[65536];
        size_t total = 0;
        while (WaitFor(fd, POLLIN)) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            total += static_cast<size_t>(n);
            if (mode_ == Mode::kEcho && !SendAll(fd, buffer, static_cast<size_t>(n))) {
                break;
            }
        }
        if (mode_ == Mode::kCountThenClose) {
            const std::string reply = "got " + std::to_string(total) + " bytes";
            SendAll(fd, reply.data(), reply.size());
        }
        ::close(fd);
    }

    // The pause that ends a request only counts once the request began: on a
    // loaded machine the first bytes can take longer than the pause to come.
    void ServeLikeASession(int fd) {
        constexpr int kPauseMs = 300;
        constexpr int kFirstBytesMs = 10000;
        char buffer[65536];
        size_t total = 0;
        pollfd entry{fd, POLLIN, 0};
        // Poll returning 0 is the pause that ends the request, and the loop falls through to the
        // answer. A read of 0 bytes is the client's end coming too soon, and the connection closes
        // without a word.
        while (::poll(&entry, 1, total == 0 ? kFirstBytesMs : kPauseMs) == 1) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fd);  // the end came before the answer: nothing is said
                return;
            }
            total += static_cast<size_t>(n);
        }
        const std::string reply = "got " + std::to_string(total) + " bytes";
        SendAll(fd, reply.data(), reply.size());
        std::string rest;
        // Waits for the client's end before closing. Closing a TCP socket with unread data can
        // reset the connection and cost the client the answer.
        ReadToEnd(fd, rest);
        ::close(fd);
    }

    const Mode mode_;
    int listener_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// The loop on a thread of its own, stopped and joined at the end.
class RelayLoopTest : public ::testing::Test {
protected:
    RelayLoopTest()
        : loop_([this](int level, const std::string& text) {
              // The loop's thread adds reports while the test's thread may be reading them through
              // Reports().
              std::lock_guard<std::mutex> lock(mutex_);
              reports_.push_back(std::to_string(level) + " " + text);
          }) {
        // Clients here end their sending side and wait for the rest.
        loop_.SetHalfCloseLinger(kTestLingerMs);
    }

    // Stop comes before the join, which would otherwise wait for a loop that keeps running. A test
    // that joined the runner itself leaves nothing to join here.
    ~RelayLoopTest() override {
        loop_.Stop();
        if (runner_.joinable()) {
            runner_.join();
        }
    }

    // Called after the listeners and stdio sessions are added, so the set-up does not compete with
    // the running loop. Run's result lands in status_ when the loop ends.
    void StartLoop() {
        std::string error;
        ASSERT_TRUE(loop_.Ready(error)) << error;
        runner_ = std::thread([this] { status_ = loop_.Run(); });
    }

    Route RouteTo(unsigned port) {
        // The port is captured by value, because the loop calls this after RouteTo has returned.
        return Route{"peer", [port](sockaddr_storage& local, std::string&) {
                         local = Loopback(port);
                         return true;
                     }};
    }

    // Binds to port 0 and returns the port the system chose; 0 as the result means failure.
    unsigned Listen(Route route) {
        std::string error;
        const unsigned port = loop_.AddListener(Loopback(0), std::move(route), error);
        EXPECT_NE(port, 0u) << error;
        return port;
    }

    std::string Reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& line : reports_) {
            all += line + "\n";
        }
        return all;
    }

    // The mutex and the reports are declared before the loop, whose callback uses them, so they
    // are built before it and destroyed after it.
    std::mutex mutex_;
    std::vector<std::string> reports_;
    RelayLoop loop_;
    std::thread runner_;
    // Starts at -1, which differs from both results the tests expect, 0 and 1, so a run that has
    // not returned cannot pass for one that did.
    std::atomic<int> status_{-1};
};

TEST_F(RelayLoopTest, ParallelConnectionsArriveIntactBothWays) {
    constexpr int kClients = 8;
    constexpr size_t kBytes = 4u << 20;
    LoopbackPeer peer(LoopbackPeer::Mode::kEcho);
    const unsigned port = Listen(RouteTo(peer.Port()));
    StartLoop();
    std::vector<std::thread> clients;
    std::atomic<int> intact{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            // Seeds 1000 to 1007 give each client different bytes, so data crossing over between
            // connections would be noticed.
            const std::string data = RandomBytes(kBytes, 1000 + static_cast<unsigned>(i));
            const int fd = ConnectTo(port);
            // Inside a thread a failed assertion leaves only this lambda; the count of intact
            // clients then also falls short of 8.
            ASSERT_GE(fd, 0);
            // Sending needs its own thread: the echo starts at once, and a client that wrote all 4
            // MiB before reading could fill the buffers on the whole path and stall.
            std::thread writer([&] {
                SendAll(fd, data.data(), data.size());
                ::shutdown(fd, SHUT_WR);
            });
            std::string echoed;
            ReadToEnd(fd, echoed);
            writer.join();
            ::close(fd);
            if (echoed == data) {
                ++intact;
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(intact, kClients);
    EXPECT_EQ(peer.Accepted(), kClients);
}

// The peer says nothing if the end arrives before its 300 ms pause is over. The client ends its
// side right after the data, so the answer comes only because the loop holds that end back for
// 1000 ms.
TEST_F(RelayLoopTest, UserEndIsHeldBackWhileTheAnswerIsComing) {
    LoopbackPeer peer(LoopbackPeer::Mode::kEndsOnClientEnd);
    const unsigned port = Listen(RouteTo(peer.Port()));
    StartLoop();
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    const std::string data = RandomBytes(1u << 20, 7);
    ASSERT_TRUE(SendAll(fd, data.data(), data.size()));
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    EXPECT_TRUE(ReadToEnd(fd, reply));  // the end comes after the linger
    EXPECT_EQ(reply, "got 1048576 bytes");
    ::close(fd);
}

// The counterpart of the test above: this peer answers only once it sees the end, so the reply
// proves that the held end is passed on when the linger runs out.
TEST_F(RelayLoopTest, HeldEndReachesAQuietPeerAfterTheLinger) {
    LoopbackPeer peer(LoopbackPeer::Mode::kCountThenClose);
    // Replaces the fixture's 1000 ms before the loop starts, to keep the test short.
    loop_.SetHalfCloseLinger(200);
    const unsigned port = Listen(RouteTo(peer.Port()));
    StartLoop();
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "request", 7));
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    EXPECT_TRUE(ReadToEnd(fd, reply));
    EXPECT_EQ(reply, "got 7 bytes");
    ::close(fd);
}

TEST_F(RelayLoopTest, RefusedLibraryListenerIsOpenedAgain) {
    LoopbackPeer peer(LoopbackPeer::Mode::kEcho);
    // A port nobody listens on stands for a channel the library retired.
    const int retired = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = Loopback(0);
    // Bound but never put to listen: connections to the port are refused, and no other process can
    // take it while the socket stays open.
    ASSERT_EQ(::bind(retired, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)), 0);
    socklen_t length = sizeof address;
    ::getsockname(retired, reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned retiredPort = AddressPort(address);
    std::atomic<int> opens{0};
    const unsigned peerPort = peer.Port();
    const unsigned port = Listen(Route{"peer", [&opens, retiredPort, peerPort](sockaddr_storage& local, std::string&) {
                                           // The first call yields the refused port and later
                                           // calls the live one, so the client is served only if
                                           // the loop asks the route again.
                                           local = Loopback(++opens == 1 ? retiredPort : peerPort);
                                           return true;
                                       }});
    StartLoop();
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "ping", 4));
    ::shutdown(fd, SHUT_WR);
    std::string echoed;
    EXPECT_TRUE(ReadToEnd(fd, echoed));
    EXPECT_EQ(echoed, "ping");
    // Exactly two: the refused attempt and the one that worked.
    EXPECT_EQ(opens, 2);
    ::close(fd);
    ::close(retired);
}

TEST_F(RelayLoopTest, ChannelThatCannotBeOpenedDropsTheConnectionWithAReason) {
    const unsigned port = Listen(Route{"127.0.0.2:80 (direct)", [](sockaddr_storage&, std::string& error) {
                                           error = "no channel";
                                           return false;
                                       }});
    StartLoop();
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    std::string nothing;
    ReadToEnd(fd, nothing);
    EXPECT_EQ(nothing, "");
    ::close(fd);
    // The client can see its connection close before the report is stored, so this waits up to 100
    // times 10 ms for it.
    for (int i = 0; i < 100 && Reports().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The route's name and the error text it set both have to appear in the report.
    EXPECT_NE(Reports().find("to 127.0.0.2:80 (direct) dropped: no channel"), std::string::npos) << Reports();
}

TEST_F(RelayLoopTest, StdioSessionCarriesBothWaysAndEndsTheRun) {
    LoopbackPeer peer(LoopbackPeer::Mode::kEndsOnClientEnd);
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ::fcntl(input[0], F_SETFL, O_NONBLOCK);
    ::fcntl(output[1], F_SETFL, O_NONBLOCK);
    loop_.AddStdio(input[0], output[1], RouteTo(peer.Port()));
    StartLoop();
    // More than a pipe holds by default on Linux (64 KiB), so the write below finishes only if the
    // running loop empties the pipe.
    const std::string data = RandomBytes(300000, 3);
    ASSERT_TRUE(SendAllToPipe(input[1], data));
    ::close(input[1]);
    std::string reply;
    EXPECT_TRUE(ReadToEnd(output[0], reply));  // the end: standard output closed
    EXPECT_EQ(reply, "got 300000 bytes");
    // Nobody calls Stop here: the join returns only because the end of the stdio session ends the
    // run by itself.
    runner_.join();
    EXPECT_EQ(status_, 0);
    ::close(input[0]);
    ::close(output[0]);
    ::close(output[1]);
}

TEST_F(RelayLoopTest, UnreachableStdioSessionFailsTheRun) {
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC | O_NONBLOCK), 0);
    // The route fails at once, so no data has to flow; the two pipe ends only serve as valid
    // descriptors for input and output.
    loop_.AddStdio(input[0], input[1], Route{"x", [](sockaddr_storage&, std::string& error) {
                                                 error = "refused";
                                                 return false;
                                             }});
    StartLoop();
    runner_.join();
    // A session that never got its channel has to show in the run's result, unlike a dropped
    // listener connection, which is only reported.
    EXPECT_EQ(status_, 1);
    ::close(input[0]);
    ::close(input[1]);
}

}  // namespace
}  // namespace zelforward
