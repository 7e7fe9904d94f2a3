// zel-server's metrics endpoint: real traffic through the binary, scraped
// over HTTP and read by Debian's Prometheus client parser; and scrapers
// that ask for the wrong thing, too much, or too slowly.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <thread>

#include "MetricsScrape.h"
#include "ServerProcess.h"
#include "TempFolder.h"
#include "TestDestination.h"
#include "TunnelTestClient.h"
#include "support/ClosedPort.h"
#include "support/JoinedThread.h"
#include "support/Payload.h"
#include "support/RequiredPeer.h"
#include "support/SecretRegistry.h"

namespace zeltest {
namespace {

// Runs the server with a metrics listener beside its tunnel port, and checks what that listener
// reports and how it treats the scrapers themselves. Both ports are chosen by the system, and the
// metrics address is read back from the log, so a server must have started before any scrape. The
// traffic tests drive tunnel sessions, read the numbers through an external parser, and poll where
// the server needs time to settle. The endpoint tests mainly send raw requests and take the
// answers apart with Split and Header. Each test starts its own servers, so counters begin at zero
// and can be compared exactly.
constexpr const char* kToken = "metrics-test-token-7731";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// No test here passes --history-bytes, so this relies on the server's own default.
constexpr size_t kHistoryBytes = 307200;
// --history-bytes plus the default for what the kernel holds unacknowledged.
constexpr size_t kSessionBytes = kHistoryBytes + 786432;
constexpr int kPollMs = 20;
constexpr int kScrapeWaitMs = 5000;

// Port 0 twice lets the system pick free ports, so tests running at the same time do not collide.
// The extra arguments go after the common ones.
std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8",
                                     "--metrics", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The URL the server logged; "" when it serves none.
std::string MetricsUrl(const ServerProcess& server) {
    const std::string log = server.Log();
    const std::string mark = "metrics at ";
    const size_t at = log.find(mark);
    if (at == std::string::npos) return "";
    const size_t start = at + mark.size();
    // If the line has no newline yet, find gives npos and the count becomes huge; substr then
    // simply stops at the end of the log.
    return log.substr(start, log.find('\n', start) - start);
}

uint16_t MetricsPort(const ServerProcess& server) {
    const std::string url = MetricsUrl(server);
    // The last colon, because the scheme and an IPv6 address have colons of their own. atoi stops
    // at the first character that is not a digit, so a path after the port does no harm. Without a
    // URL the result is 0.
    const size_t colon = url.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
}

// Scrapes until `done` holds for what the parser read, within a bound.
bool ScrapeUntil(const ServerProcess& server, const std::function<bool(const ParsedMetrics&)>& done,
                 ParsedMetrics& last) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScrapeWaitMs);
    // Scrapes at least once. The deadline is looked at only between scrapes, so a slow one can run
    // past it.
    do {
        // Overwritten on each round, so after a timeout the caller can print the latest scrape.
        last = ScrapeWithParser(MetricsUrl(server));
        // A scrape that failed is never shown to the condition, which could otherwise hold by
        // accident on empty data.
        if (last.exitCode == 0 && done(last)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// For a text that an earlier step has already logged, where waiting for its mere presence would
// return at once. It looks up to 5000 / 20 = 250 times.
bool WaitForCount(const ServerProcess& server, const std::string& text, size_t count) {
    for (int waited = 0; waited < kScrapeWaitMs; waited += kPollMs) {
        if (server.CountInLog(text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return false;
}


// A first connect carries the token in its tail; a resume carries it in another field, as the next
// function shows.
InitMessage WithToken(InitMessage init) {
    init.hasTail = true;
    init.tail = kToken;
    return init;
}

// The position is how many bytes of the server's stream the client says it already has; the server
// sends again from there.
InitMessage ResumeWithToken(uint16_t port, const std::string& id, uint64_t at) {
    InitMessage init = Resume(port, id, at);
    init.hasResumeExtra = true;
    init.resumeExtra = kToken;
    return init;
}

// Builds the key under which a sample is looked up, labels included. Samples without labels are
// looked up with empty braces.
std::string Ended(const char* reason) {
    return std::string("zel_server_sessions_ended_total{reason=\"") + reason + "\"}";
}
std::string Refused(const char* reason) {
    return std::string("zel_server_connections_refused_total{reason=\"") + reason + "\"}";
}

// Tunnel connections the test made, to hold against the accepted count.
class Tunnel {
public:
    // Holds a reference, so the server must outlive this object.
    explicit Tunnel(const ServerProcess& server) : server_(server) {}
    // Empty bytes mean a client that connects and says nothing. The count goes up before the
    // connect, and the client stays open until the caller lets it go.
    LoopbackClient Open(const std::string& bytes = "") {
        ++opened_;
        LoopbackClient client("127.0.0.1", server_.Port());
        EXPECT_TRUE(client.Connected());
        if (!bytes.empty()) {
            EXPECT_TRUE(client.WriteAll(bytes));
        }
        return client;
    }
    // Forwards to the other overload, which does the counting, so a connection is counted once.
    LoopbackClient Open(const InitMessage& init) { return Open(EncodeInit(init)); }
    double Opened() const { return static_cast<double>(opened_); }

private:
    const ServerProcess& server_;
    size_t opened_ = 0;
};

// Every refusal reason, a resumable transfer cut and resumed 1000 bytes
// back, a session lost to a resume past its data: the counters say exactly
// that, both to the parser and in the stats line.
TEST(ServerMetricsTest, CountersMatchTheTrafficAsTheParserReadsThem) {
    // Longer than the history bound, so the server need not still hold the start of the stream,
    // while the last 1000 bytes lie well within what it keeps.
    constexpr size_t kStream = 400000;
    constexpr size_t kResent = 1000;
    TempFolder folder;
    SecretRegistry::Register(kToken);
    const std::string tokenPath = folder.Write("token", kToken);
    TestDestination echo(TestDestination::Mode::kEcho);
    ClosedPort closed;
    // One session at most makes the busy refusal possible while a session waits detached. Half a
    // second of init timeout keeps the silent client's case short.
    ServerProcess server(Args({"--token-file", tokenPath, "--max-sessions", "1", "--init-timeout", "0.5"}));
    ASSERT_TRUE(server.Started());
    // Tried before any traffic, so a machine without the parser skips at once. Scrapes use their
    // own listener and do not add to the accepted tunnel connections.
    ParsedMetrics probe = ScrapeWithParser(MetricsUrl(server));
    if (probe.exitCode == ParsedMetrics::kParserMissing) {
        ZEL_SKIP_FOR_MISSING_PEER("python3-prometheus-client is not installed (scripts/test installs it)");
    }
    Tunnel tunnel(server);

    {
        // Each client in this block fails at a different check, so each has to be right in all
        // that is checked before: the one for the closed port carries the token and an allowed
        // address.
        LoopbackClient noToken = tunnel.Open(FirstConnect(echo.Port()));
        EXPECT_EQ(ReadCloseReason(noToken), "invalid token");
        LoopbackClient notAllowed = tunnel.Open(WithToken(FirstConnect(echo.Port(), false, "10.1.2.3")));
        EXPECT_EQ(ReadCloseReason(notAllowed), "destination not allowed");
        LoopbackClient badInit = tunnel.Open("GET / HTTP/1.1\r\n\r\n");
        // rfind from position 0 tests for a prefix. A missing reason becomes an empty string,
        // which fails the check instead of being dereferenced.
        EXPECT_EQ(ReadCloseReason(badInit).value_or("").rfind("bad init message: ", 0), 0u);
        LoopbackClient unreachable = tunnel.Open(WithToken(FirstConnect(closed.Port())));
        EXPECT_EQ(ReadCloseReason(unreachable).value_or("").rfind("destination unreachable", 0), 0u);
        // Sent without a token, yet counted under resume and not under token, because the session
        // itself is unknown.
        LoopbackClient unknown = tunnel.Open(Resume(echo.Port(), "00112233445566778899aabbccddeeff", 0));
        EXPECT_EQ(ReadCloseReason(unknown), "unknown session");
        LoopbackClient silent = tunnel.Open();
        EXPECT_TRUE(silent.WaitForClose());
    }

    Payload payload(Payload::SeedForTest());
    const std::string bytes = payload.Bytes(kStream);
    LoopbackClient first = tunnel.Open(WithToken(FirstConnect(echo.Port())));
    const auto ack = ReadInitAck(first);
    ASSERT_TRUE(ack);
    {
        // Writes from a second thread because the echo comes back while the stream is still being
        // sent. With one thread doing both in turn, the buffers each way could fill up and both
        // sides would wait.
        JoinedThread writer([&first, &bytes] { EXPECT_TRUE(first.WriteAll(bytes, 10000)); },
                            [&first] { first.ShutDown(); });
        std::string echoed;
        ASSERT_TRUE(first.ReadExactly(kStream, echoed, 20000));
        writer.Join();
        // Compared inside ASSERT_TRUE so that a mismatch does not print 400000 bytes twice.
        ASSERT_TRUE(echoed == bytes);
    }
    first.Reset();
    // The server notices the loss in its own time; a scrape before this line could still show the
    // session as attached.
    ASSERT_TRUE(server.WaitForLog("tunnel connection lost"));

    // Detached: the session waits and keeps its history, nothing else.
    ParsedMetrics detached = ScrapeWithParser(MetricsUrl(server));
    ASSERT_EQ(detached.exitCode, 0) << detached.output;
    EXPECT_EQ(detached.At("zel_server_sessions_open{}"), 1);
    EXPECT_EQ(detached.At("zel_server_sessions_waiting{}"), 1);
    // The history lies between the default bound of 307200 and the whole stream of 400000 bytes.
    EXPECT_GE(detached.At("zel_server_history_bytes{}"), kHistoryBytes) << detached.output;
    EXPECT_LE(detached.At("zel_server_history_bytes{}"), kStream) << detached.output;
    EXPECT_EQ(detached.At("zel_server_unacknowledged_bytes{}"), 0);
    EXPECT_EQ(detached.At("zel_server_queued_bytes{}"), 0);
    {
        // The detached session holds the one place --max-sessions gives.
        LoopbackClient busy = tunnel.Open(WithToken(FirstConnect(echo.Port())));
        EXPECT_EQ(ReadCloseReason(busy), "server busy");
    }

    // Claims 399000 of the 400000 bytes, so exactly the last 1000 must come again.
    LoopbackClient second = tunnel.Open(ResumeWithToken(echo.Port(), ack->sessionId, kStream - kResent));
    const auto resumed = ReadInitAck(second);
    ASSERT_TRUE(resumed);
    // The other direction: the server has the client's whole stream, so the client has nothing to
    // send again.
    EXPECT_EQ(resumed->byteReceived, kStream);
    EXPECT_TRUE(second.ReadExactly(kResent) == bytes.substr(kStream - kResent));
    ASSERT_TRUE(second.WriteAll(ClientCloseMessage()));
    EXPECT_TRUE(second.WaitForClose());
    // Has to come before the next first connect: with one session allowed, a connect made while
    // this one is still open would be refused as busy.
    ASSERT_TRUE(server.WaitForLog("closed: closed by the client"));

    LoopbackClient lost = tunnel.Open(WithToken(FirstConnect(echo.Port())));
    const auto lostAck = ReadInitAck(lost);
    ASSERT_TRUE(lostAck);
    ASSERT_TRUE(lost.WriteAll("hello"));
    EXPECT_EQ(lost.ReadExactly(5), "hello");
    lost.Reset();
    // The second loss in this test; the first one's line is already in the log.
    ASSERT_TRUE(WaitForCount(server, "tunnel connection lost", 2));
    // Position 6 when only the 5 bytes of hello were ever sent back. The server cannot continue
    // from there, so it refuses the resume and ends the session.
    LoopbackClient tooFar = tunnel.Open(ResumeWithToken(echo.Port(), lostAck->sessionId, 6));
    EXPECT_EQ(ReadCloseReason(tooFar), "data lost");
    ASSERT_TRUE(server.WaitForLog("closed: data lost"));

    ParsedMetrics end;
    // Polled, because the log line does not promise that the gauges have already been brought
    // down.
    const bool settled = ScrapeUntil(
        server,
        [](const ParsedMetrics& p) {
            return p.At("zel_server_sessions_open{}") == 0 && p.At("zel_server_history_bytes{}") == 0;
        },
        end);
    EXPECT_TRUE(settled) << end.output;
    EXPECT_EQ(end.status, 200);
    EXPECT_EQ(end.contentType, kMetricsType);
    struct Expected {
        std::string sample;
        double value;
    };
    // Accepted comes to 11: six refused at first, then first, busy, second, lost and tooFar. Eight
    // of them are refused, which leaves the three init acks. Each byte total is 400000 + 5: the
    // 1000 bytes sent again are counted apart and do not swell the stream's total.
    const Expected expected[] = {
        {"zel_server_connections_accepted_total{}", tunnel.Opened()},
        {Refused("token"), 1},
        {Refused("allow_list"), 1},
        {Refused("bad_init"), 1},
        {Refused("unreachable"), 1},
        {Refused("init_timeout"), 1},
        {Refused("bounds"), 1},
        {Refused("resume"), 2},  // the unknown session, and the one resumed past its data
        {"zel_server_sessions_opened_total{}", 2},
        {Ended("closed"), 1},
        {Ended("data_lost"), 1},
        {Ended("finished"), 0},
        {Ended("resume_window"), 0},
        {"zel_server_sessions_open{}", 0},
        {"zel_server_sessions_waiting{}", 0},
        {"zel_server_resumes_total{}", 1},
        {"zel_server_resent_bytes_total{}", kResent},
        {"zel_server_bytes_total{direction=\"from_clients\"}", kStream + 5},
        {"zel_server_bytes_total{direction=\"to_clients\"}", kStream + 5},
        {"zel_server_history_bytes{}", 0},
        {"zel_server_queued_bytes{}", 0},
        {"zel_server_unacknowledged_bytes{}", 0},
        {"zel_server_init_ack_seconds_count{}", 3},  // two first connects and the resume
        {"zel_server_init_ack_seconds_bucket{le=\"+Inf\"}", 3},
    };
    // EXPECT, so one wrong counter does not hide the others.
    for (const Expected& e : expected) EXPECT_EQ(end.At(e.sample), e.value) << e.sample << "\n" << end.output;
    EXPECT_GT(end.At("zel_server_init_ack_seconds_sum{}"), 0);
    // Histogram buckets are cumulative, so a lower bound can never count more than a higher one.
    EXPECT_LE(end.At("zel_server_init_ack_seconds_bucket{le=\"0.0005\"}"),
              end.At("zel_server_init_ack_seconds_bucket{le=\"10\"}"));

    // A set drops repeats, so the sizes agree only when no family is named twice.
    const std::set<std::string> families(end.families.begin(), end.families.end());
    EXPECT_EQ(families.size(), end.families.size()) << "a family was named twice\n" << end.output;
    // Counter families stand here without the _total suffix that their samples carry. The space
    // added in the search below makes the type match as a whole word.
    const std::string typed[] = {"zel_server_sessions_open gauge", "zel_server_sessions_ended counter",
                                 "zel_server_connections_refused counter", "zel_server_bytes counter",
                                 "zel_server_init_ack_seconds histogram"};
    for (const std::string& prefix : typed) {
        const bool found = std::any_of(end.families.begin(), end.families.end(),
                                       [&prefix](const std::string& f) { return f.rfind(prefix + " ", 0) == 0; });
        EXPECT_TRUE(found) << prefix << "\n" << end.output;
    }
    // Searches the raw text, so help lines and labels are covered as well as the values the parser
    // picked out.
    const std::string raw = RawScrape("127.0.0.1", MetricsPort(server), "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(raw.find(ack->sessionId), std::string::npos) << "a session id reached the metrics";
    EXPECT_EQ(raw.find(lostAck->sessionId), std::string::npos) << "a session id reached the metrics";
    EXPECT_EQ(raw.find(kToken), std::string::npos) << "the token reached the metrics";

    // The stats line counts the same.
    server.Signal(SIGUSR1);
    // The two sums cover the refusals listed later in the line: token, allow list, bounds,
    // unreachable and two resumes make 6, bad init and init timeout make 2. The text stops before
    // the time the init acks took, which differs from run to run.
    EXPECT_TRUE(server.WaitForLog("stats: sessions active 0 (detached 0), total 2, resumed 1, refused 6, bad init 2; "
                                  "bytes from clients 400005, to clients 400005; connections accepted " +
                                  std::to_string(static_cast<int>(tunnel.Opened())) +
                                  ", refused: allow list 1, token 1, bounds 1, bad init 1, init timeout 1, unreachable 1, resume "
                                  "2; sessions ended: closed 1, finished 0, resume window 0, data lost 1; resent 1000 "
                                  "bytes; held: history 0, queued 0, unacknowledged 0 bytes; init-acks 3 in "))
        << server.Log();
}

// A client that stops reading: what the tunnel's kernel holds and what
// waits behind it show, and every gauge is back at zero once it has gone.
TEST(ServerMetricsTest, HeldBytesShowWhileAClientLagsAndGoWithTheSession) {
    Payload payload(Payload::SeedForTest());
    // 4194304 bytes, far more than the session bound, so the server cannot take in the whole
    // source while the client reads nothing.
    const std::string bytes = payload.Bytes(4u << 20);
    TestDestination source(TestDestination::Mode::kServe, bytes);
    ServerProcess server(Args());
    ASSERT_TRUE(server.Started());
    ParsedMetrics probe = ScrapeWithParser(MetricsUrl(server));
    if (probe.exitCode == ParsedMetrics::kParserMissing) {
        ZEL_SKIP_FOR_MISSING_PEER("python3-prometheus-client is not installed (scripts/test installs it)");
    }
    LoopbackClient client("127.0.0.1", server.Port());
    ASSERT_TRUE(client.WriteAll(EncodeInit(FirstConnect(source.Port()))));
    ASSERT_TRUE(ReadInitAck(client));

    ParsedMetrics lagging;
    // Both gauges must be above zero in the same scrape: bytes wait in the queue only once the
    // connection takes no more.
    EXPECT_TRUE(ScrapeUntil(
        server,
        [](const ParsedMetrics& p) {
            return p.At("zel_server_unacknowledged_bytes{}") > 0 && p.At("zel_server_queued_bytes{}") > 0;
        },
        lagging))
        << lagging.output;
    EXPECT_GT(lagging.At("zel_server_history_bytes{}"), 0);
    EXPECT_LE(lagging.At("zel_server_history_bytes{}"), kSessionBytes) << "more held than the session bound";

    std::string received;
    // Reading at last lets the held bytes drain, and the whole stream must arrive in order despite
    // the stall.
    EXPECT_TRUE(client.ReadUntilEof(received, 20000));
    EXPECT_TRUE(received == bytes);
    // The end of the server's stream closes that direction only, so the client can still send its
    // close message, and that ends the session.
    ASSERT_TRUE(client.WriteAll(ClientCloseMessage()));
    EXPECT_TRUE(client.WaitForClose());
    ParsedMetrics after;
    EXPECT_TRUE(ScrapeUntil(
        server,
        [](const ParsedMetrics& p) {
            return p.At("zel_server_sessions_open{}") == 0 && p.At("zel_server_history_bytes{}") == 0 &&
                   p.At("zel_server_queued_bytes{}") == 0 && p.At("zel_server_unacknowledged_bytes{}") == 0;
        },
        after))
        << after.output;
    // Counts the payload alone; the init ack and other framing are not in it.
    EXPECT_EQ(after.At("zel_server_bytes_total{direction=\"to_clients\"}"), bytes.size());
}

// Status line, Content-Length and the body of a raw answer.
struct RawAnswer {
    std::string status;
    // Includes the status line and the line end of the last header, which Header relies on.
    std::string head;
    std::string body;
};

RawAnswer Split(const std::string& raw) {
    RawAnswer answer;
    const size_t headEnd = raw.find("\r\n\r\n");
    // An answer with no blank line gives empty fields, so the status comparison in the caller
    // fails.
    if (headEnd == std::string::npos) return answer;
    answer.status = raw.substr(0, raw.find("\r\n"));
    // The 2 keeps the last header's own line end. Without it, Header would find no end for the
    // last header.
    answer.head = raw.substr(0, headEnd + 2);
    answer.body = raw.substr(headEnd + 4);
    return answer;
}

std::string Header(const RawAnswer& answer, const std::string& name) {
    // The leading line end makes the name start a line, so a search for Length does not match
    // inside Content-Length. The case must match exactly.
    const size_t at = answer.head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 is the line end before the name plus the colon and space after it.
    const size_t start = at + name.size() + 4;
    return answer.head.substr(start, answer.head.find("\r\n", start) - start);
}

TEST(ServerMetricsEndpointTest, AnswersOnlyGetAndHeadOfMetrics) {
    ServerProcess server(Args());
    ASSERT_TRUE(server.Started());
    struct Case {
        std::string request;
        std::string status;
        bool metrics;  // the body is the metrics text (GET) or empty (HEAD)
    };
    // The path must match exactly once a query string is cut off, and it is not normalised. Lines
    // may end in a bare newline. The request line needs exactly three words and an HTTP/1 version;
    // an empty one is a bad request, not a wait for more.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 200 OK", true},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
        {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
        {"GET /metrics HTTP/1.1\n\n", "HTTP/1.1 200 OK", true},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
        {"GET /metricsz HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
        {"GET /metrics/../etc HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
        {"DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
        {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
        {"GET /metrics HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
        {"\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
    };
    for (const Case& c : cases) {
        const RawAnswer answer = Split(RawScrape("127.0.0.1", MetricsPort(server), c.request));
        EXPECT_EQ(answer.status, c.status) << c.request;
        const bool head = c.request.rfind("HEAD", 0) == 0;
        // A HEAD answer gives the length of a body it does not send, so the two are compared only
        // for other methods.
        if (!head) {
            EXPECT_EQ(Header(answer, "Content-Length"), std::to_string(answer.body.size())) << c.request;
        }
        EXPECT_EQ(Header(answer, "Connection"), "close") << c.request;
        if (c.status.find("405") != std::string::npos) {
            // HTTP requires a 405 answer to name the methods that are allowed.
            EXPECT_EQ(Header(answer, "Allow"), "GET, HEAD");
        }
        if (!c.metrics) continue;
        EXPECT_EQ(Header(answer, "Content-Type"), kMetricsType) << c.request;
        if (head) {
            EXPECT_TRUE(answer.body.empty());
            EXPECT_GT(std::atoi(Header(answer, "Content-Length").c_str()), 0);
        } else {
            EXPECT_EQ(answer.body.rfind("# HELP zel_server_", 0), 0u) << answer.body;
        }
    }
}

// A request head past the bound is refused, a flood cut off, and neither
// stops the next scrape.
TEST(ServerMetricsEndpointTest, OversizeRequestsAreRefusedAndCutOff) {
    ServerProcess server(Args());
    ASSERT_TRUE(server.Started());
    const uint16_t port = MetricsPort(server);
    std::string head = "GET /metrics HTTP/1.1\r\nX-Pad: ";
    // Pads to 8192 bytes in total and never ends the headers, so the server has to refuse on size
    // alone, without waiting for the blank line.
    head.resize(8192, 'a');
    EXPECT_EQ(Split(RawScrape("127.0.0.1", port, head)).status, "HTTP/1.1 431 Request Header Fields Too Large");
    {
        LoopbackClient flood("127.0.0.1", port);
        ASSERT_TRUE(flood.Connected());
        flood.WriteAll(std::string(1u << 20, 'x'), 5000);  // fails once the server closes: either is fine
        EXPECT_TRUE(flood.WaitForClose());
    }
    EXPECT_EQ(Split(RawScrape("127.0.0.1", port, "GET /metrics HTTP/1.1\r\n\r\n")).status, "HTTP/1.1 200 OK");
}

// Scrapers that send nothing, or half a request, are closed at the
// request bound (--init-timeout); past the connection bound a scraper is
// told 503 at once; a scrape after them is answered.
TEST(ServerMetricsEndpointTest, SlowScrapersAreBoundedInTimeAndNumber) {
    // Has to equal the server's own limit on metrics connections: with fewer the extra client
    // would not be refused, with more one of the slow ones would be.
    constexpr size_t kBound = 8;
    // Long enough to open all the connections and the extra one before the first slow client times
    // out and frees a place, yet short enough to wait for below.
    ServerProcess server(Args({"--init-timeout", "1.5"}));
    ASSERT_TRUE(server.Started());
    const uint16_t port = MetricsPort(server);
    std::vector<LoopbackClient> slow(kBound);
    for (size_t i = 0; i < kBound; ++i) {
        ASSERT_TRUE(slow[i].Connect("127.0.0.1", port));
        // Four clients stop in the middle of the request line and four send nothing, so the time
        // limit is shown for both.
        if (i % 2 == 0) {
            ASSERT_TRUE(slow[i].WriteAll("GET /metr"));
        }
    }
    // Sends no request at all, so the refusal has to come from the connection itself.
    LoopbackClient extra("127.0.0.1", port);
    std::string refused;
    EXPECT_TRUE(extra.ReadUntilEof(refused));
    EXPECT_EQ(Split(refused).status, "HTTP/1.1 503 Service Unavailable") << refused;
    // All eight must be closed before the last scrape, which needs a free place.
    for (auto& client : slow) EXPECT_TRUE(client.WaitForClose());
    EXPECT_EQ(Split(RawScrape("127.0.0.1", port, "GET /metrics HTTP/1.1\r\n\r\n")).status, "HTTP/1.1 200 OK");
}

// From the command line or a config file's "metrics" key alike.
TEST(ServerMetricsEndpointTest, OffByDefaultOnLoopbackUnlessAnAddressIsGiven) {
    {
        ServerProcess plain({"--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8"});
        ASSERT_TRUE(plain.Started());
        EXPECT_EQ(MetricsUrl(plain), "");
    }
    struct Case {
        std::string value;
        std::string ip;
    };
    // A bare port means loopback. An IPv6 address needs brackets, in the value as in the URL, but
    // RawScrape takes it without them.
    const Case cases[] = {{"0", "127.0.0.1"}, {"127.0.0.2:0", "127.0.0.2"}, {"[::1]:0", "::1"}};
    TempFolder folder;
    for (const Case& c : cases) {
        for (const bool fromFile : {false, true}) {
            const std::string config =
                folder.Write("zel-server.conf", "listen = 127.0.0.1:0\nmetrics = " + c.value + "\n");
            ServerProcess server(fromFile ? std::vector<std::string>{"--config", config}
                                          : std::vector<std::string>{"--listen", "127.0.0.1:0", "--metrics", c.value});
            ASSERT_TRUE(server.Started()) << c.value;
            const std::string host = c.ip.find(':') == std::string::npos ? c.ip : "[" + c.ip + "]";
            EXPECT_EQ(MetricsUrl(server).rfind("http://" + host + ":", 0), 0u) << MetricsUrl(server);
            EXPECT_EQ(Split(RawScrape(c.ip, MetricsPort(server), "GET /metrics HTTP/1.1\r\n\r\n")).status,
                      "HTTP/1.1 200 OK")
                << c.value << (fromFile ? " in a config file" : "");
        }
    }
}

TEST(ServerMetricsEndpointTest, BadValuesAndATakenPortAreClearErrors) {
    // A host name, a port above 65535, addresses without a port, an empty value and a negative
    // number.
    const std::string values[] = {"localhost:9100", "70000", "1.2.3.4", "[::1]", "", "-1"};
    for (const std::string& value : values) {
        std::string output;
        // Exit code 2 is for a value that cannot be read; the port in use below gives 1, as the
        // value itself is fine.
        EXPECT_EQ(RunServerToExit({"--listen", "127.0.0.1:0", "--metrics", value}, output), 2) << value;
        EXPECT_NE(output.find("bad value '" + value + "' for --metrics"), std::string::npos) << output;
    }
    // Its tunnel port serves as the one already taken, so the second server's metrics listener
    // cannot bind it.
    ServerProcess holder({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(holder.Started());
    std::string output;
    const std::string taken = "127.0.0.1:" + std::to_string(holder.Port());
    EXPECT_EQ(RunServerToExit({"--listen", "127.0.0.1:0", "--metrics", taken}, output), 1);
    EXPECT_NE(output.find("cannot serve metrics on " + taken), std::string::npos) << output;
}

}  // namespace
}  // namespace zeltest
