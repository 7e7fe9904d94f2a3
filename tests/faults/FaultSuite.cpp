/*
 * Runs transfers through the library, a faulty relay and a real zel-server, and sorts how each one
 * ended. SetUp builds the chain from the far end, destination first and library last, and TearDown
 * stops the library before it takes the chain down. Run plans the faults, prepares the
 * destination, opens a channel and plays the Ice client, then waits for both ends to finish before
 * Classify compares the recorded streams and reads the logs. Outcomes are tallied per test, and
 * Print adds each test's row to a process-wide list that is printed at program end.
 */
#include "FaultSuite.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "IceTraffic.h"
#include "platform/TimeSeam.h"
#include "support/LoopbackClient.h"
#include "support/Sha256.h"

namespace zeltest {
namespace {

constexpr int kTransferMs = 120000;
constexpr int kEndMs = 15000;
constexpr int kGaveUpEndMs = 3000;
constexpr uint32_t kLargestParams = 32768;
constexpr size_t kDefaultKb = 2048;
constexpr size_t kDetailLimit = 2000;

// Never below 1, so a deadline that has passed still gives a positive timeout: with the deadline
// at 5000 and the clock at 5200, the result is 1, not -200.
int Remaining(int64_t deadline) { return static_cast<int>(std::max<int64_t>(1, deadline - MonotonicMs())); }

// Unset, non-numeric, zero and negative values all give the fallback, since atoll returns 0 when
// it finds no digits.
size_t EnvCount(const char* name, size_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoll(text) > 0 ? static_cast<size_t>(std::atoll(text)) : fallback;
}

// True for a stream that merely stops early, including an empty one, and false as soon as one byte
// differs or `part` is the longer.
bool IsPrefix(const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// Every row of the table, printed together when the program ends.
std::mutex& RowsMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<std::string>& Rows() {
    static std::vector<std::string> rows;
    return rows;
}
class TableAtExit : public ::testing::Environment {
public:
    void TearDown() override {
        std::lock_guard<std::mutex> lock(RowsMutex());
        // Print has already shown each row once, so a table of one row would only repeat it.
        if (Rows().size() < 2) return;
        std::printf("---- fault table ----\n");
        for (const std::string& row : Rows()) std::printf("%s\n", row.c_str());
    }
};
// Registered during static initialization, before the tests run; googletest takes ownership of the
// object.
[[maybe_unused]] const auto* const kTable = ::testing::AddGlobalTestEnvironment(new TableAtExit);

// An Ice client: waits for validate-connection, then sends twoway requests
// of random sizes, each after the reply to the one before.
bool RunRpc(LoopbackClient& client, size_t bytes, Payload& random, std::string& sent, std::string& received,
            int64_t deadline) {
    if (!client.ReadExactly(ice::kHeaderSize, received, Remaining(deadline))) return false;
    // Ids start at 1 because id 0 marks a oneway request, which gets no reply. Only the request
    // bytes count towards `bytes`, and the last request may overshoot it.
    for (uint32_t id = 1; sent.size() < bytes; ++id) {
        const uint32_t replyBytes = static_cast<uint32_t>(random.Between(0, kLargestParams));
        const std::string request = ice::Request(id, replyBytes, random.Between(0, kLargestParams), random);
        // Recorded before the write, so that after a write that fails halfway the bytes the
        // destination got are still a prefix of `sent`.
        sent += request;
        if (!client.WriteAll(request, Remaining(deadline))) return false;
        if (!client.ReadExactly(ice::kHeaderSize, received, Remaining(deadline))) return false;
        const uint32_t size = ice::MessageSize(received, received.size() - ice::kHeaderSize);
        // The size includes the header just read. A smaller value must be refused before the
        // subtraction, which is unsigned and would wrap to a huge count.
        if (size < ice::kHeaderSize || !client.ReadExactly(size - ice::kHeaderSize, received, Remaining(deadline))) {
            return false;
        }
    }
    return true;
}

// Oneway requests up to `bytes`, then one twoway request whose (empty)
// reply shows that the destination has everything.
std::string BulkRequests(size_t bytes, Payload& random) {
    std::string up;
    while (up.size() < bytes) up += ice::Request(0, 0, random.Between(0, kLargestParams), random);
    // Id 1 makes it twoway, and the 0 asks for a reply without parameters; Run counts that reply
    // in the bytes it expects.
    return up + ice::Request(1, 0, 0, random);
}

std::string BulkReplies(size_t bytes, Payload& random) {
    std::string down;
    for (uint32_t id = 1; down.size() < bytes; ++id) down += ice::Reply(id, random.Between(0, kLargestParams), random);
    return down;
}

// Reads `count` bytes; slowly (small reads with pauses) when pauseMs > 0.
bool ReadAll(LoopbackClient& client, size_t count, int pauseMs, std::string& received, int64_t deadline) {
    const size_t piece = pauseMs > 0 ? FaultDestination::kSlowReadBytes : count;
    // Counted from what `received` already holds. With 10000 bytes to read and a pause set, the
    // reads are 4096, 4096 and 1808 bytes.
    const size_t target = received.size() + count;
    while (received.size() < target) {
        if (!client.ReadExactly(std::min(piece, target - received.size()), received, Remaining(deadline))) {
            return false;
        }
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

// After the session ended: whether the local connection still takes writes
// (half open) instead of failing once the library's reset comes back.
bool StillTakesWrites(LoopbackClient& client) {
    constexpr int kProbes = 50;
    constexpr int kProbeGapMs = 20;
    for (int probe = 0; probe < kProbes; ++probe) {
        // The first writes can succeed before the reset arrives, hence repeated probes over about
        // one second (50 times 20 ms). A full send buffer (EAGAIN) counts as still open, and
        // MSG_NOSIGNAL turns a broken connection into an error instead of a fatal signal.
        if (::send(client.Fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kProbeGapMs));
    }
    return true;
}

}  // namespace

void FaultSuite::SetUp() {
    seed_ = Payload::SeedForTest();
    random_ = Payload(seed_);
    row_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Set before the server and the library start, so that the library runs at this speed from its
    // first timer.
    zel::TimeSeam::SetSpeed(kSpeed);
    destination_ = std::make_unique<FaultDestination>();
    ASSERT_NE(destination_->Port(), 0) << "no listener on " << FaultDestination::kIp;
    StartServer();
    ASSERT_TRUE(ZELClientInit(&logger_));
    ASSERT_TRUE(ZELClientStart());
}

void FaultSuite::TearDown() {
    ZELClientClean();
    // The logger is a member of this fixture and is destroyed with it, while the library stays
    // loaded for the next test.
    ZELClientSetLogger(nullptr);
    ZELClientSetTunnelServerIP("");
    ZELClientSetTunnelParams("");
    relay_.reset();
    server_.reset();
    destination_.reset();
    zel::TimeSeam::Reset();
    // A test that never finished a transfer gets no row.
    if (tally_.transfers > 0) Print();
}

void FaultSuite::StartServer(const std::vector<std::string>& options) {
    // The relay forwards to the server's port, so it goes first. On a restart within a test both
    // old ones are gone before the new pair is built.
    relay_.reset();
    server_.reset();
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8"};
    args.insert(args.end(), options.begin(), options.end());
    server_ = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server_->Started());
    relay_ = std::make_unique<FaultRelay>("127.0.0.1", server_->Port());
    ZELClientSetTunnelServerIP("127.0.0.1");
    // The library is given the relay's port, not the server's, so that its tunnel traffic passes
    // the point where faults are applied.
    ZELClientSetTunnelParams("zelport=" + std::to_string(relay_->Port()));
}

uint16_t FaultSuite::OpenChannel(ZELProxyChannelType type) {
    sockaddr_storage destination{}, local{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(destination);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(destination_->Port());
    ::inet_pton(AF_INET, FaultDestination::kIp, &v4.sin_addr);
    EXPECT_TRUE(ZELClientInitProxyChannel(destination, local, type));
    return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
}

int FaultSuite::Transfers(int ciDefault) {
    return static_cast<int>(EnvCount("ZEL_FAULT_TRANSFERS", static_cast<size_t>(ciDefault)));
}

size_t FaultSuite::TransferBytes() { return EnvCount("ZEL_FAULT_KB", kDefaultKb) * 1024; }

// The order of the draws is part of what a seed means: direction, offset, action. Reordering them
// changes the cuts a printed seed reproduces. Tests may overwrite the direction or action
// afterwards and keep the offset.
FaultRelay::Fault FaultSuite::RandomCut(size_t connection, uint64_t low, uint64_t high) {
    FaultRelay::Fault fault;
    fault.connection = connection;
    fault.direction = random_.Between(0, 1) ? FaultRelay::Direction::kUp : FaultRelay::Direction::kDown;
    fault.afterBytes = random_.Between(low, high);
    fault.action = random_.Between(0, 1) ? FaultRelay::Action::kRst : FaultRelay::Action::kFin;
    return fault;
}

FaultSuite::Result FaultSuite::Run(ZELProxyChannelType type, const Transfer& transfer) {
    // Plan, log clearing and the counts below must all come before the client connects, or this
    // transfer's events would be mixed with the previous one's.
    relay_->Plan(transfer.faults);
    logger_.Clear();
    // The server's log keeps growing over the test, so a loss in this transfer shows as a rise
    // over this count.
    const size_t serverLostBefore = server_->CountInLog("data lost");
    // The count so far is the index of the next connection: after three transfers that each
    // reached the destination, this one is number 3.
    const size_t index = destination_->Connections();
    // The traffic has its own generator because an interrupted RPC transfer draws fewer values.
    // `random_` advances by the same two draws per run, so later cuts do not depend on how this
    // transfer went.
    Payload traffic(random_.Next());
    FaultDestination::Setup setup;
    setup.seed = random_.Next();
    setup.readPauseMs = transfer.destinationReadPauseMs;
    std::string up;
    size_t expectDown = 0;
    if (transfer.traffic == Traffic::kBulk) {
        up = BulkRequests(transfer.bytes, traffic);
        setup.bulk = BulkReplies(transfer.bytes, traffic);
        Payload none(0);
        // The validate-connection header, the bulk stream and the one empty reply, which is 25
        // bytes: header 14, request id 4, status 1, encapsulation header 6.
        expectDown = ice::kHeaderSize + setup.bulk.size() + ice::Reply(1, 0, none).size();
    }
    destination_->Prepare(setup);

    // Opened again each time: the library drops a channel that has been
    // empty for nine of its idle ticks, which pass quickly in virtual time.
    const uint16_t localPort = OpenChannel(type);
    const int64_t deadline = MonotonicMs() + kTransferMs;
    LoopbackClient client("127.0.0.1", localPort);
    EXPECT_TRUE(client.Connected());
    // The library's log names a session by the client's address, so the port has to be read while
    // the socket is still open.
    const std::string tag = "session(127.0.0.1:" + std::to_string(client.Connected() ? LocalPort(client.Fd()) : 0) + ")";
    std::string sent;
    std::string received;
    bool completed = false;
    if (transfer.traffic == Traffic::kRpc) {
        completed = RunRpc(client, transfer.bytes, traffic, sent, received, deadline);
    } else {
        sent = up;
        bool wrote = false;
        // Written from a second thread, since a client that wrote everything before reading could
        // fill the buffers both ways and stall. `wrote` needs no lock because it is read only
        // after the join.
        std::thread writer([&] { wrote = client.WriteAll(up, Remaining(deadline)); });
        const bool read = ReadAll(client, expectDown, transfer.clientReadPauseMs, received, deadline);
        if (!read) ::shutdown(client.Fd(), SHUT_RDWR);  // given up: the writer stops too
        writer.join();
        completed = read && wrote;
    }
    const bool timedOut = !completed && MonotonicMs() >= deadline;
    // Probed before Close and only for RPC: a bulk transfer that gave up has already shut its own
    // socket down, so a probe would show nothing about the library.
    const bool halfOpen = !completed && !timedOut && transfer.traffic == Traffic::kRpc && StillTakesWrites(client);
    client.Close();
    const FaultDestination::Record record = destination_->WaitEnded(index, completed ? kEndMs : kGaveUpEndMs);
    // The destroy line and an idle relay mean that the log and the fault count are complete when
    // Classify reads them.
    logger_.WaitFor(tag + " destroy", kEndMs);
    relay_->WaitIdle(kEndMs);
    Result result = Classify(transfer, completed, halfOpen, sent, received, record, serverLostBefore, tag);
    // Overrides the verdict from the logs, so that a stuck transfer is never counted as an ending
    // by design.
    if (timedOut) {
        result.outcome = Outcome::kOther;
        result.detail = "stuck: unfinished at the bound; " + result.detail;
    }
    ++tally_.transfers;
    tally_.faults += result.faults;
    tally_.largestResend = std::max(tally_.largestResend, result.largestResend);
    // Indexed by the enum's value, so the order of Outcome, the size of `counts` and the columns
    // in Print must change together.
    ++tally_.counts[static_cast<int>(result.outcome)];
    if (result.outcome == Outcome::kOther && std::getenv("ZEL_FAULT_TRANSCRIPT") != nullptr) {
        std::printf("%s", logger_.Transcript().c_str());
    }
    if (result.outcome != Outcome::kIdentical) {
        std::printf("transfer %d (%s, seed %llu): %s: %s\n", tally_.transfers, row_.c_str(),
                    static_cast<unsigned long long>(seed_), Name(result.outcome), result.detail.c_str());
    }
    return result;
}

FaultSuite::Result FaultSuite::Classify(const Transfer& transfer, bool completed, bool halfOpen,
                                        const std::string& clientSent, const std::string& clientReceived,
                                        const FaultDestination::Record& record, size_t serverLostBefore,
                                        const std::string& tag) {
    Result result;
    result.halfOpen = halfOpen;
    result.faults = relay_->FaultsDone();
    result.iceError = logger_.Contains("ice data");
    // Each direction is compared crosswise, sent at one end with received at the other. Without
    // `ended` the destination closed its side itself, so its record does not prove a proper
    // finish.
    const bool identical = completed && record.ended && Sha256::Of(clientSent) == Sha256::Of(record.received) &&
                           Sha256::Of(clientReceived) == Sha256::Of(record.sent);
    const std::string resend = tag + " resend ";
    for (const std::string& text : logger_.Texts()) {
        // The digit test picks lines such as "resend 4096" and skips "resend size check error", on
        // which stoull would throw.
        if (text.compare(0, resend.size(), resend) == 0 && text.size() > resend.size() &&
            std::isdigit(static_cast<unsigned char>(text[resend.size()]))) {
            result.largestResend = std::max<uint64_t>(result.largestResend, std::stoull(text.substr(resend.size())));
        }
    }
    // What the session said about itself, shortened to the lines that tell why.
    for (const std::string& text : logger_.Texts()) {
        if (text.find(tag) == std::string::npos || result.detail.size() >= kDetailLimit) continue;
        for (const char* mark :
             {"lost", "fail", "error", "full", "empty", "broken", "close", "reconnect", "resend", "timeout"}) {
            if (text.find(mark) != std::string::npos) {
                result.detail += text.substr(tag.size()) + ";";
                break;
            }
        }
    }
    const bool serverLost = server_->CountInLog("data lost") > serverLostBefore;
    if (serverLost) result.detail += "zel-server: data lost; ";
    result.detail += "sent " + std::to_string(clientSent.size()) + "/received " + std::to_string(record.received.size()) +
                     " up, sent " + std::to_string(record.sent.size()) + "/received " +
                     std::to_string(clientReceived.size()) + " down";
    // The order of the checks matters. Damaged data outranks any cause found in the logs: if
    // "abcd" was sent, a received "abc" may still be an ending by design, but "abx" is kOther.
    // What matches no branch keeps the default kOther, for example a completed transfer whose
    // server connection never ended.
    if (identical && !result.iceError) {
        result.outcome = Outcome::kIdentical;
    } else if (result.iceError || !IsPrefix(record.received, clientSent) || !IsPrefix(clientReceived, record.sent)) {
        result.outcome = Outcome::kOther;
        result.detail = (result.iceError ? "ice framing error; " : "streams differ; ") + result.detail;
    } else if (logger_.Contains(tag + " data lost") || serverLost) {
        result.outcome = Outcome::kLostBeyondHistory;
    } else if (logger_.Contains(tag + " resend size check error")) {
        result.outcome = Outcome::kResendRefused;
    } else if (logger_.Contains(tag + " recv msg partial!")) {
        result.outcome = Outcome::kAckCutShort;
    } else if (!transfer.resumable && !completed && !halfOpen) {
        result.outcome = Outcome::kEndedClosed;
    }
    if (halfOpen) result.detail = "half open; " + result.detail;
    return result;
}

const char* FaultSuite::Name(Outcome outcome) {
    switch (outcome) {
        case Outcome::kIdentical: return "identical";
        case Outcome::kLostBeyondHistory: return "ended, data lost beyond the history";
        case Outcome::kResendRefused: return "ended, the history lacked bytes the resume asked for";
        case Outcome::kAckCutShort: return "ended, init-ack cut short";
        case Outcome::kEndedClosed: return "session ended, local connection closed";
        case Outcome::kOther: break;
    }
    return "other";
}

void FaultSuite::Print() const {
    char line[512];
    std::snprintf(line, sizeof line,
                  "fault table | %-48s | transfers %4d | faults %4zu | identical %4d | lost beyond history %4d | "
                  "resend refused %4d | init-ack cut %4d | ended+closed %4d | other %4d | largest resend %6llu",
                  row_.c_str(), tally_.transfers, tally_.faults, tally_.counts[0], tally_.counts[1], tally_.counts[2],
                  tally_.counts[3], tally_.counts[4], tally_.counts[5],
                  static_cast<unsigned long long>(tally_.largestResend));
    std::printf("%s\n", line);
    // The list is shared by all tests and read by TableAtExit under the same mutex.
    std::lock_guard<std::mutex> lock(RowsMutex());
    Rows().push_back(line);
}

}  // namespace zeltest
