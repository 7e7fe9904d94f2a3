// One relay direction in process, on a loop the test steps by hand.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <string>

#include "RelayPipe.h"
#include "support/LoopbackClient.h"

namespace zel {
namespace server {
namespace {

using boost::asio::ip::tcp;

class CountingOwner : public RelayPipe::Owner {
public:
    bool OnChunk(RelayPipe&, const uint8_t*, size_t) override { return true; }
    void OnRelayed(RelayPipe&, size_t) override {}
    void OnSourceEnd(RelayPipe&, const boost::system::error_code&) override {}
    void OnSinkError(RelayPipe&, const boost::system::error_code&) override { ++sinkErrors; }
    void OnDrained(RelayPipe&) override { ++drained; }
    int sinkErrors = 0;
    int drained = 0;
};

// A pipe whose sink is a real tunnel connection with a plain client at its
// other end; the loop runs only when a test runs it.
class RelayPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.Connected());
        acceptor.accept(tunnel);
        tunnel.non_blocking(true);
    }

    boost::asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    zeltest::LoopbackClient client{"127.0.0.1", acceptor.local_endpoint().port()};
    tcp::socket tunnel{io};
    CountingOwner owner;
    std::shared_ptr<int> life = std::make_shared<int>(0);
};

// A write already taken by the old connection's kernel completes after that
// connection was dropped; its handler is ignored, so the pipe still counts
// those bytes unsent. The client did receive them and resumes behind them:
// that position must be accepted, and only the rest resent.
TEST_F(RelayPipeTest, ResumeBehindAWriteCompletedAfterTheDropIsAccepted) {
    RelayPipe pipe(owner, life, 4096);
    const std::string stream(1000, 'd');
    pipe.Inject(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());  // no sink yet: all unsent
    ASSERT_EQ(pipe.Unsent(), stream.size());
    pipe.SetSink(&tunnel);
    pipe.Kick();
    pipe.SetSink(nullptr);  // the connection is lost before the write's handler runs
    boost::system::error_code ignored;
    tunnel.close(ignored);
    io.run();

    std::string received;
    EXPECT_TRUE(client.ReadUntilEof(received));
    ASSERT_GT(received.size(), 0u) << "the write never reached the old connection";
    EXPECT_EQ(pipe.Written(), 0u) << "the dropped connection's handler was not ignored";
    ASSERT_TRUE(pipe.RewindTo(received.size()));
    EXPECT_EQ(pipe.Unsent(), stream.size() - received.size());
    EXPECT_FALSE(pipe.RewindTo(stream.size() + 1)) << "bytes never read cannot have been received";
    EXPECT_EQ(owner.sinkErrors, 0);
}

// A read that completes while a write is in flight (the destination's
// bytes arriving behind a resume's resend) queues behind that write.
TEST_F(RelayPipeTest, BytesReadWhileAWriteIsInFlightQueueBehindIt) {
    RelayPipe pipe(owner, life, 1 << 20);
    const std::string resend(3000, 'r');
    const std::string fresh(2048, 'f');
    pipe.Inject(reinterpret_cast<const uint8_t*>(resend.data()), resend.size());  // no sink: all unsent
    pipe.SetSink(&tunnel);
    pipe.Kick();  // the resend goes out with an asynchronous write
    pipe.Inject(reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size());
    io.run();

    std::string received;
    EXPECT_TRUE(client.ReadExactly(resend.size() + fresh.size(), received, 2000));
    EXPECT_TRUE(received == resend + fresh) << "received " << received.size() << " bytes, "
                                            << std::count(received.begin(), received.end(), 'f') << " of them fresh";
    EXPECT_EQ(pipe.Written(), resend.size() + fresh.size());
    EXPECT_EQ(owner.sinkErrors, 0);
}

}  // namespace
}  // namespace server
}  // namespace zel
