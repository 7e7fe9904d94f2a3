// Faults on the wire between the library and zel-server, and zel-server's
// own fault option, under transfers of megabytes both ways on channel types
// 2 (Ice framing checked) and 3; types 1 and 4 must end the session and
// close the local connection.
#include <ostream>
#include <string>
#include <vector>

#include "FaultSuite.h"

namespace zeltest {
namespace {

// Bytes around an init exchange on a fresh tunnel connection: a cut at an
// offset below this falls inside the init or the init-ack.
constexpr uint64_t kInitExchangeBytes = 100;
constexpr int kLongestStallMs = 1000;  // well inside the 120 s idle rule at kSpeed

struct TypeCase {
    const char* name;
    ZELProxyChannelType type;
};

std::string TypeName(const ::testing::TestParamInfo<TypeCase>& info) { return info.param.name; }
void PrintTo(const TypeCase& value, std::ostream* out) { *out << value.name; }

class ResumableFaults : public FaultSuite, public ::testing::WithParamInterface<TypeCase> {
protected:
    Transfer Plain(Traffic traffic) {
        Transfer transfer;
        transfer.traffic = traffic;
        transfer.bytes = TransferBytes();
        return transfer;
    }
    // One to three cuts at random offsets, each on the connection after the last.
    void AddRandomCuts(Transfer& transfer) {
        const size_t cuts = random_.Between(1, 3);
        for (size_t cut = 0; cut < cuts; ++cut) {
            transfer.faults.push_back(RandomCut(cut, 1, transfer.bytes / (2 * cuts)));
        }
    }
    // Every transfer must come through whole: the bound on bytes in flight
    // keeps even bulk traffic within the history, and a cut inside an
    // init-ack is resumed like any other cut.
    void ExpectWhole(const Result& result) {
        EXPECT_FALSE(result.iceError) << result.detail;
        EXPECT_EQ(result.outcome, Outcome::kIdentical) << Name(result.outcome) << ": " << result.detail;
    }
};

TEST_P(ResumableFaults, RpcCutsAtRandomOffsets) {
    for (int run = 0; run < Transfers(3); ++run) {
        Transfer transfer = Plain(Traffic::kRpc);
        AddRandomCuts(transfer);
        const Result result = Run(GetParam().type, transfer);
        EXPECT_GE(result.faults, 1u);
        ExpectWhole(result);
    }
}

// A second cut while the session is reconnecting: right at the connect, in
// the init or init-ack, or while the resend is going out.
TEST_P(ResumableFaults, CutsWhileReconnectingAndDuringTheInitExchange) {
    for (int run = 0; run < Transfers(3); ++run) {
        Transfer transfer = Plain(Traffic::kRpc);
        transfer.faults.push_back(RandomCut(0, 1, transfer.bytes / 2));
        transfer.faults.push_back(RandomCut(1, 0, kInitExchangeBytes));
        transfer.faults.push_back(RandomCut(2, kInitExchangeBytes, 4 * kInitExchangeBytes));
        const Result result = Run(GetParam().type, transfer);
        EXPECT_GE(result.faults, 2u);
        ExpectWhole(result);
    }
}

// Senders that never wait: what is in flight at the cut must fit the history.
TEST_P(ResumableFaults, BulkCutsAtRandomPoints) {
    for (int run = 0; run < Transfers(3); ++run) {
        Transfer transfer = Plain(Traffic::kBulk);
        AddRandomCuts(transfer);
        const Result result = Run(GetParam().type, transfer);
        EXPECT_GE(result.faults, 1u);
        ExpectWhole(result);
    }
}

// The local client reads slowly, so the server's history is full and its
// socket buffers are full when the cut comes.
TEST_P(ResumableFaults, CutWhileTheLocalPeerReadsSlowly) {
    for (int run = 0; run < Transfers(2); ++run) {
        Transfer transfer = Plain(Traffic::kBulk);
        transfer.clientReadPauseMs = 1;
        transfer.faults.push_back(RandomCut(0, transfer.bytes / 4, transfer.bytes / 2));
        const Result result = Run(GetParam().type, transfer);
        EXPECT_EQ(result.faults, 1u);
        ExpectWhole(result);
    }
}

// The destination reads slowly: the library's history is full and the
// resend meets a server that is slow to take it.
TEST_P(ResumableFaults, CutWhileTheServerReadsSlowly) {
    for (int run = 0; run < Transfers(2); ++run) {
        Transfer transfer = Plain(Traffic::kBulk);
        transfer.destinationReadPauseMs = 1;
        transfer.faults.push_back(RandomCut(0, transfer.bytes / 4, transfer.bytes / 2));
        const Result result = Run(GetParam().type, transfer);
        EXPECT_EQ(result.faults, 1u);
        ExpectWhole(result);
    }
}

// A wire with latency that hands bytes over in short pieces and stalls for
// a while, then is cut.
TEST_P(ResumableFaults, DelayShortWritesStallAndCut) {
    relay_->SetDelay(1);
    for (int run = 0; run < Transfers(2); ++run) {
        relay_->SetPieceLimit(random_.Between(512, 4096));
        Transfer transfer = Plain(Traffic::kRpc);
        // Past the init exchange: a stall there longer than the establishment
        // deadline (30 s, 600 ms at kSpeed) rightly ends the session.
        FaultRelay::Fault stall = RandomCut(0, kInitExchangeBytes, transfer.bytes / 4);
        stall.action = FaultRelay::Action::kStall;
        stall.stallMs = static_cast<int>(random_.Between(50, kLongestStallMs));
        transfer.faults.push_back(stall);
        transfer.faults.push_back(RandomCut(0, transfer.bytes / 4, transfer.bytes / 2));
        transfer.faults.back().direction = stall.direction;  // after the stall in the same direction
        const Result result = Run(GetParam().type, transfer);
        EXPECT_EQ(result.faults, 2u);
        ExpectWhole(result);
    }
}

// zel-server's own fault option drops every session's tunnel connection once.
TEST_P(ResumableFaults, ServerDropsEachSessionOnce) {
    const uint64_t dropAfter = random_.Between(TransferBytes() / 4, TransferBytes());
    StartServer({"--fault-drop-after", std::to_string(dropAfter)});
    const int runs = Transfers(2);
    for (int run = 0; run < runs; ++run) {
        const Result result = Run(GetParam().type, Plain(Traffic::kRpc));
        ExpectWhole(result);
    }
    EXPECT_EQ(server_->CountInLog("fault injection: dropping"), static_cast<size_t>(runs));
    EXPECT_GE(logger_.CountContaining("reconnect to server"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Types, ResumableFaults,
                         ::testing::Values(TypeCase{"Ice", ZELProxyChannelIce},
                                           TypeCase{"Resumable", ZELProxyChannelResumable}),
                         TypeName);

struct EndCase {
    const char* name;
    ZELProxyChannelType type;
    FaultRelay::Direction direction;
    FaultRelay::Action how;
};

void PrintTo(const EndCase& value, std::ostream* out) { *out << value.name; }

class NonResumableFaults : public FaultSuite, public ::testing::WithParamInterface<EndCase> {};

// No resume on types 1 and 4: a cut ends the session, and the local
// connection is closed, never left half open.
TEST_P(NonResumableFaults, CutEndsTheSessionAndClosesTheLocalConnection) {
    for (int run = 0; run < Transfers(2); ++run) {
        Transfer transfer;
        transfer.bytes = TransferBytes();
        transfer.resumable = false;
        FaultRelay::Fault cut = RandomCut(0, kInitExchangeBytes, transfer.bytes / 2);
        cut.direction = GetParam().direction;
        cut.action = GetParam().how;
        transfer.faults.push_back(cut);
        const Result result = Run(GetParam().type, transfer);
        EXPECT_EQ(result.faults, 1u);
        EXPECT_FALSE(result.halfOpen) << result.detail;
        EXPECT_EQ(result.outcome, Outcome::kEndedClosed) << Name(result.outcome) << ": " << result.detail;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Types, NonResumableFaults,
    ::testing::Values(
        EndCase{"DirectUpFin", ZELProxyChannelDirect, FaultRelay::Direction::kUp, FaultRelay::Action::kFin},
        EndCase{"DirectDownRst", ZELProxyChannelDirect, FaultRelay::Direction::kDown, FaultRelay::Action::kRst},
        EndCase{"DirectUpRst", ZELProxyChannelDirect, FaultRelay::Direction::kUp, FaultRelay::Action::kRst},
        EndCase{"DetectDownFin", ZELProxyChannelDetect, FaultRelay::Direction::kDown, FaultRelay::Action::kFin},
        EndCase{"DetectUpRst", ZELProxyChannelDetect, FaultRelay::Direction::kUp, FaultRelay::Action::kRst}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zeltest
