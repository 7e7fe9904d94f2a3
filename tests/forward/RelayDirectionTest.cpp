/*
 * Drives one relay direction by hand, with a non-blocking pipe and a non-blocking socket pair as
 * source and sink, and checks what Pump reports and which bytes come out. The fixture owns both
 * pairs: a test gives a RelayDirection one end of each, or a device as the source, and plays the
 * far side itself. Open comes before the first Pump. A test that closes a fixture descriptor early
 * sets it to -1, so that the teardown does not close the number a second time.
 */
#include "RelayDirection.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace zelforward {
namespace {

// Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process.
// With the signal ignored the write fails with EPIPE instead, which the vanished sink test relies
// on.
const bool kSigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

class RelayDirectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair_), 0);
        ASSERT_EQ(::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
    }
    void TearDown() override {
        for (int fd : {pair_[0], pair_[1], pipe_[0], pipe_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Stops at the end of the stream as well as at EAGAIN, since the descriptors do not block. An
    // empty result therefore does not tell a quiet source from a finished one.
    std::string Drain(int fd) {
        std::string out;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    int pair_[2] = {-1, -1};
    int pipe_[2] = {-1, -1};
};

TEST_F(RelayDirectionTest, SplicesUntilTheSourceEnds) {
    RelayDirection direction(pipe_[0], pair_[0]);
    std::string error;
    ASSERT_TRUE(direction.Open(error)) << error;
    EXPECT_TRUE(direction.Splicing());
    // The pipe is empty but its write end is still open, so the source has not ended: the result
    // is kBlocked, not kDone.
    EXPECT_EQ(direction.Pump(1 << 20), RelayDirection::Progress::kBlocked);
    ASSERT_EQ(::write(pipe_[1], "hello, ", 7), 7);
    ASSERT_EQ(::write(pipe_[1], "tunnel", 6), 6);
    EXPECT_EQ(direction.Pump(1 << 20), RelayDirection::Progress::kBlocked);
    EXPECT_EQ(Drain(pair_[1]), "hello, tunnel");
    ::close(pipe_[1]);
    pipe_[1] = -1;
    EXPECT_EQ(direction.Pump(1 << 20), RelayDirection::Progress::kDone);
    EXPECT_TRUE(direction.Settled());
}

TEST_F(RelayDirectionTest, FullSinkBlocksAndResumesWithoutLoss) {
    RelayDirection direction(pair_[1], pipe_[1]);
    std::string error;
    ASSERT_TRUE(direction.Open(error)) << error;
    std::string sent;
    std::string received;
    // The pipe (the sink here) fills; what it holds is read, then more goes.
    for (int round = 0; round < 40; ++round) {
        // The letter changes with each round (round 27 gives 'b'), so lost or swapped chunks show
        // up in the comparison.
        const std::string chunk(50000, static_cast<char>('a' + round % 26));
        ASSERT_EQ(::write(pair_[0], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        sent += chunk;
        direction.Pump(1 << 20);
        received += Drain(pipe_[0]);
    }
    // Bounded, so that lost bytes fail the comparison below instead of looping forever.
    for (int i = 0; i < 100 && received.size() < sent.size(); ++i) {
        direction.Pump(1 << 20);
        received += Drain(pipe_[0]);
    }
    EXPECT_EQ(received, sent);
}

TEST_F(RelayDirectionTest, BudgetYieldsWithWorkLeft) {
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    RelayDirection direction(pipe_[0], pair_[0]);
    std::string error;
    ASSERT_TRUE(direction.Open(error));
    const std::string data(200000, 'z');
    ASSERT_EQ(::write(pipe_[1], data.data(), 65536), 65536);
    // 65536 bytes wait and the budget is 1000, so the call has to return early and say that work
    // is left.
    EXPECT_EQ(direction.Pump(1000), RelayDirection::Progress::kMore);
    ::close(zero);
}

TEST_F(RelayDirectionTest, CharacterDeviceIsCopiedThroughABuffer) {
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    RelayDirection direction(zero, pair_[0]);
    std::string error;
    ASSERT_TRUE(direction.Open(error));
    EXPECT_FALSE(direction.Splicing());
    const RelayDirection::Progress progress = direction.Pump(100000);
    // The device never ends, so kDone cannot be right; whether the budget or the socket buffer
    // runs out first is left open.
    EXPECT_TRUE(progress == RelayDirection::Progress::kMore || progress == RelayDirection::Progress::kBlocked);
    const std::string out = Drain(pair_[1]);
    EXPECT_GE(out.size(), 100000u);
    EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
    ::close(zero);
}

TEST_F(RelayDirectionTest, VanishedSinkFailsWithTheStage) {
    RelayDirection direction(pipe_[0], pair_[0]);
    std::string error;
    ASSERT_TRUE(direction.Open(error));
    ::close(pair_[1]);
    pair_[1] = -1;
    ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
    EXPECT_EQ(direction.Pump(1 << 20), RelayDirection::Progress::kFailed);
    // A rfind from position 0 that returns 0 means the text starts with the prefix.
    EXPECT_EQ(direction.Error().rfind("write: ", 0), 0u) << direction.Error();
    // A failure is lasting: pumping again reports it again.
    EXPECT_EQ(direction.Pump(1 << 20), RelayDirection::Progress::kFailed);
}

}  // namespace
}  // namespace zelforward
