#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FaultDestination.h"
#include "server/ServerProcess.h"
#include "support/FaultRelay.h"
#include "support/Payload.h"
#include "support/RecordingLogger.h"
#include "zelclient.h"

namespace zeltest {

// The library in this process, driven through its exports as a host drives
// it, in front of the real zel-server, with a FaultRelay as the wire between
// them and a FaultDestination behind the server:
//
//   test client -> 127.0.0.1:<channel> -> library -> FaultRelay -> zel-server -> 127.0.0.2:<destination>
//
// Virtual time runs kSpeed times faster, so the library's reconnect waits
// (5 s and more) are not slept through. Each test is one row of the fault
// table, printed when it ends (and all rows at the end of the program).
class FaultSuite : public ::testing::Test {
protected:
    static constexpr uint32_t kSpeed = 50;

    enum class Traffic {
        kRpc,   // each request waits for its reply: little in flight
        kBulk,  // both ends send everything without waiting for the other
    };
    struct Transfer {
        Traffic traffic = Traffic::kRpc;
        size_t bytes = 0;  // each way, roughly
        std::vector<FaultRelay::Fault> faults;
        int clientReadPauseMs = 0;       // > 0: the local client reads slowly
        int destinationReadPauseMs = 0;  // > 0: the destination reads slowly
        bool resumable = true;           // channel type 2 or 3
    };
    enum class Outcome {
        kIdentical,         // both streams whole, SHA-256 equal at both ends
        kLostBeyondHistory, // ended: a resume found bytes gone past a history ("data lost")
        kResendRefused,     // ended: the history lacked bytes the resume asked for ("resend size check error")
        kAckCutShort,       // ended: an init-ack cut short by the fault was judged unjoined ("recv msg partial!")
        kEndedClosed,       // types 1 and 4 as designed: session ended, local connection closed
        kOther,             // anything else (corrupted, stuck, ended without a designed cause)
    };
    struct Result {
        Outcome outcome = Outcome::kOther;
        size_t faults = 0;
        bool iceError = false;
        bool halfOpen = false;  // ended early, yet the local connection still took writes
        uint64_t largestResend = 0;  // bytes of the library's largest resend in the transfer
        std::string detail;
    };

    void SetUp() override;
    void TearDown() override;

    // (Re)starts zel-server with extra options, and a relay in front of it.
    void StartServer(const std::vector<std::string>& options = {});
    // The host's channel to the destination; its local port.
    uint16_t OpenChannel(ZELProxyChannelType type);
    // One transfer through a new local connection to the channel of that
    // type; counted in this test's row. ZEL_FAULT_TRANSCRIPT prints the
    // library's lines of a transfer that ends otherwise than designed.
    Result Run(ZELProxyChannelType type, const Transfer& transfer);

    // Transfers per test: ZEL_FAULT_TRANSFERS (default given); bytes each
    // way: ZEL_FAULT_KB (default 2048).
    static int Transfers(int ciDefault);
    static size_t TransferBytes();
    // A random fault cut (FIN or RST, either direction) at an offset in [low, high].
    FaultRelay::Fault RandomCut(size_t connection, uint64_t low, uint64_t high);
    static const char* Name(Outcome outcome);

    Payload random_{1};
    uint64_t seed_ = 0;
    RecordingLogger logger_;
    std::unique_ptr<FaultDestination> destination_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<FaultRelay> relay_;

private:
    struct Tally {
        int transfers = 0;
        size_t faults = 0;
        uint64_t largestResend = 0;
        int counts[6] = {0, 0, 0, 0, 0, 0};
    };
    Result Classify(const Transfer& transfer, bool completed, bool halfOpen, const std::string& clientSent,
                    const std::string& clientReceived, const FaultDestination::Record& record,
                    size_t serverLostBefore, const std::string& tag);
    void Print() const;

    std::string row_;
    Tally tally_;
};

}  // namespace zeltest
