// The server's parts in process: allow rules, init framing, the history ring.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>

#include "AccessPolicy.h"
#include "ByteRing.h"
#include "ServerOptions.h"
#include "ServerWire.h"
#include "SessionStore.h"
#include "support/TunnelWire.h"

namespace zel {
namespace server {
namespace {

using boost::asio::ip::make_address;

TEST(AllowRuleTest, RulesAdmitTheirNetworkAndPortsOnly) {
    struct Case {
        const char* rule;
        const char* address;
        uint16_t port;
        bool admitted;
    };
    // Both ends of a bound are tried, such as port 1024 inside 1-1024 and 8101 just past
    // 8000-8100. IPv4 addresses written as ::ffff:a.b.c.d are judged as IPv4, whether they stand
    // in the rule or in the address asked for.
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.2", 80, true},   {"10.0.0.0/8", "11.0.0.1", 80, false},
        {"10.1.2.3", "10.1.2.3", 1, true},        {"10.1.2.3", "10.1.2.4", 1, false},
        {"10.0.0.0/12:22", "10.15.0.1", 22, true}, {"10.0.0.0/12:22", "10.16.0.1", 22, false},
        {"10.0.0.0/12:22", "10.15.0.1", 23, false}, {"0.0.0.0/0:80,8000-8100", "1.2.3.4", 8050, true},
        {"0.0.0.0/0:80,8000-8100", "1.2.3.4", 8101, false}, {"::1/128", "::1", 9, true},
        {"::1/128:443", "::1", 443, true},        {"::1/128:443", "::1", 444, false},
        {"[fd00::]/8:1-1024", "fdff::1", 1024, true}, {"[fd00::1]", "fd00::2", 1, false},
        {"fd00::1", "fd00::1", 5, true},          {"127.0.0.0/8", "::ffff:127.9.9.9", 5, true},
        {"::ffff:127.0.0.1", "127.0.0.1", 5, true}, {"10.0.0.0/8", "::ffff:127.0.0.1", 5, false},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto rule = ParseAllowRule(c.rule, error);
        // An ASSERT, because the next lines dereference the rule.
        ASSERT_TRUE(rule) << c.rule << ": " << error;
        // A fresh policy per case keeps a rule of an earlier case from admitting this address.
        AccessPolicy policy;
        policy.AddRule(*rule);
        EXPECT_EQ(policy.Admits(make_address(c.address), c.port), c.admitted) << c.rule << " " << c.address;
    }
    // Among the refusals are a prefix longer than the address (33 of 32 bits, 129 of 128), port 0,
    // a range that runs backwards, a port above 65535, a host name, and lists or brackets left
    // open.
    for (const char* bad : {"", "10.0.0.0/", "10.0.0.0/33", "::1/129", "10.0.0.0/8:", "10.0.0.0/8:0",
                            "10.0.0.0/8:9-3", "10.0.0.0/8:70000", "host.example:22", "[::1", "10.0.0.0/8:1,"}) {
        std::string error;
        EXPECT_FALSE(ParseAllowRule(bad, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    // A policy without rules admits nothing, not even loopback: access has to be granted.
    EXPECT_FALSE(AccessPolicy().Admits(make_address("127.0.0.1"), 80));
}

TEST(AccessPolicyTest, TokenMustMatchExactly) {
    AccessPolicy policy;
    // Until a token is required, whatever the client sends matches.
    EXPECT_TRUE(policy.TokenMatches("anything"));
    policy.RequireToken("secret");
    EXPECT_TRUE(policy.TokenMatches("secret"));
    // The wrong tokens differ in case, run one character over, stop one short or carry a prefix,
    // so comparing just a common part would let one through.
    for (const char* wrong : {"", "secreT", "secret!", "secre", "xsecret"}) EXPECT_FALSE(policy.TokenMatches(wrong));
    // The explicit length 7 keeps the NUL inside the view. A comparison that stopped at the NUL
    // would see the six right characters and accept it.
    EXPECT_FALSE(policy.TokenMatches(std::string_view("secret\0", 7)));
}

// The pointer borrows the string's storage, so the string must outlive its use. A temporary lasts
// until the end of the full expression, which covers a parse call made in the same statement.
const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

TEST(InitParseTest, InitIsTakenWhateverTheReadsAndKeepsWhatFollows) {
    zeltest::InitMessage init;
    init.destPort = 443;
    init.destIp = "10.0.0.5";
    init.hasTail = true;
    init.tail = "extra";
    const std::string message = zeltest::EncodeInit(init);
    const std::string stream = message + "relayed";
    // Each proper prefix of the message is parsed from its start, as if the reads had stopped
    // there, and must ask for more instead of failing.
    for (size_t size = 0; size < message.size(); ++size) {
        const InitParseResult partial = ParseInitMessage(Bytes(stream), size, 4096);
        ASSERT_EQ(partial.status, InitParseStatus::kNeedMore) << size;
        // The total length is known as soon as the 12 header bytes are in; with 0 to 11 bytes it
        // is reported as 0.
        EXPECT_EQ(partial.length, size < 12 ? 0 : message.size());
    }
    // Seven relayed bytes follow the message here. The reported length has to end at the message,
    // since it tells the caller where the relayed bytes start.
    const InitParseResult done = ParseInitMessage(Bytes(stream), stream.size(), 4096);
    ASSERT_EQ(done.status, InitParseStatus::kDone);
    EXPECT_EQ(done.length, message.size());
    EXPECT_TRUE(done.init.firstConnect);
    EXPECT_EQ(done.init.destPort, 443);
    EXPECT_EQ(done.init.destIp, "10.0.0.5");
    EXPECT_EQ(done.init.tail, "extra");

    init.hasTail = false;
    // Without a tail the message is 34 bytes: 12 of header, 14 of fixed fields and lengths, and 8
    // for the address 10.0.0.5.
    const InitParseResult bare = ParseInitMessage(Bytes(zeltest::EncodeInit(init)), 34, 4096);
    ASSERT_EQ(bare.status, InitParseStatus::kDone);
    EXPECT_FALSE(bare.init.tail.has_value());
    // The body is message.size() - 12 bytes, one more than this limit, so the message is refused
    // although all of it has arrived.
    EXPECT_EQ(ParseInitMessage(Bytes(message), message.size(), message.size() - 13).status, InitParseStatus::kBad);
}

TEST(InitParseTest, RepliesCarryTheirFields) {
    InitRequest request;
    request.directChannel = true;
    const std::string id(32, 'a');
    // Eight different bytes in the count make a swapped or truncated field show up when it is read
    // back.
    const std::vector<uint8_t> ack = BuildInitAckMessage(request, 0x0102030405060708ull, id, "192.0.2.7", 4242);
    const std::string text(ack.begin(), ack.end());
    const auto header = zeltest::ParseHeader(text);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, 2);
    // The length field counts the body alone, without the 12 header bytes.
    EXPECT_EQ(header->length, text.size() - 12);
    const auto parsed = zeltest::ParseInitAckBody(text.substr(12));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->byteReceived, 0x0102030405060708ull);
    EXPECT_EQ(parsed->directChannel, 1);
    EXPECT_EQ(parsed->sessionId, id);
    EXPECT_EQ(parsed->publicIp, "192.0.2.7");
    EXPECT_EQ(parsed->publicPort, 4242);

    // A reason of 300 characters is cut to 255 instead of failing the message.
    const std::vector<uint8_t> close = BuildCloseMessage(std::string(300, 'r'));
    const std::string closeText(close.begin(), close.end());
    EXPECT_EQ(zeltest::ParseCloseBody(closeText.substr(12)), std::string(255, 'r'));
    EXPECT_TRUE(StartsWithCloseMessage(close.data(), close.size()));
    const std::string client = zeltest::ClientCloseMessage();
    EXPECT_TRUE(StartsWithCloseMessage(Bytes(client), client.size()));
    EXPECT_EQ(CloseMessageReason(Bytes(client), client.size()), "");
    // An init ack has a header too, but its type keeps it from being taken for a close message.
    EXPECT_FALSE(StartsWithCloseMessage(ack.data(), ack.size()));
}

// Joins the pieces in the order the ring hands them out, because the unsent bytes may lie in more
// than one buffer.
std::string Unsent(ByteRing& ring) {
    std::string out;
    for (const auto& piece : ring.UnsentBuffers()) out.append(static_cast<const char*>(piece.data()), piece.size());
    return out;
}

// Positions count from the start of the stream, not from the storage. With a history of 10, the 30
// bytes sent first leave positions 20 to 30 to go back to; 19 is already dropped and 31 was never
// written.
TEST(ByteRingTest, HistoryIsBoundedAndRewindable) {
    ByteRing ring(10);
    std::string stream;
    for (int i = 0; i < 50; ++i) stream += static_cast<char>('A' + i % 26);
    ring.AppendSent(Bytes(stream), 30);
    EXPECT_EQ(ring.Start(), 20u);
    EXPECT_FALSE(ring.Rewind(19));
    EXPECT_FALSE(ring.Rewind(31));
    ring.AppendUnsent(Bytes(stream) + 30, 20);
    EXPECT_EQ(Unsent(ring), stream.substr(30));
    // A peer may hold bytes whose write was never counted as sent.
    ASSERT_TRUE(ring.Rewind(45));
    EXPECT_EQ(Unsent(ring), stream.substr(45));
    // The stream ends at 50, so 51 lies past all that was ever appended.
    EXPECT_FALSE(ring.Rewind(51));
    // Having moved ahead to 45 must not drop what lies before it: 30 is still reachable. Marking 5
    // bytes sent then moves the sent position to 35 and the oldest kept byte to 25, which is where
    // the next rewind goes.
    ASSERT_TRUE(ring.Rewind(30));
    ring.MarkSent(5);
    ASSERT_TRUE(ring.Rewind(25));
    EXPECT_EQ(Unsent(ring), stream.substr(25));
    // Going back to 25 made 25 bytes unsent again. Once they are marked sent, the position is 50
    // and the history starts at 40.
    ring.MarkSent(25);
    EXPECT_EQ(ring.Start(), 40u);
    EXPECT_EQ(ring.Unsent(), 0u);

    // Wrapping far past the storage keeps the order of the bytes.
    ByteRing big(5000);
    std::string written;
    for (int round = 0; round < 40; ++round) {
        // The sizes run from 700 to 739, 28780 bytes in all, so the data passes the 5000 bytes of
        // history more than five times and the chunks do not line up with the storage.
        const std::string chunk(700 + round, static_cast<char>('a' + round % 26));
        big.AppendUnsent(Bytes(chunk), chunk.size());
        ASSERT_EQ(Unsent(big), chunk);
        big.MarkSent(chunk.size());
        written += chunk;
    }
    // This is the oldest position still kept, 28780 - 5000 = 23780.
    ASSERT_TRUE(big.Rewind(big.Sent() - 5000));
    EXPECT_EQ(Unsent(big), written.substr(written.size() - 5000));
    // The storage may exceed the history by some working room, here at most 72 KiB, but must not
    // grow with the stream.
    EXPECT_LE(big.Capacity(), 5000u + 72 * 1024);
}

// A write in flight reads the buffers it was given, possibly on another
// thread, until it completes: growing the ring meanwhile must not free them.
TEST(ByteRingTest, LentBuffersOutliveGrowthUntilReleased) {
    ByteRing ring(1 << 20);
    const std::string first(3000, 'a');
    ring.AppendUnsent(Bytes(first), first.size());
    const auto lent = ring.UnsentBuffers();
    const size_t before = ring.Capacity();
    const std::string more(200000, 'b');
    ring.AppendUnsent(Bytes(more), more.size());
    // Without growth the lent buffers would stay valid anyway and the check below would prove
    // nothing.
    ASSERT_GT(ring.Capacity(), before) << "the ring did not grow";
    std::string seen;
    for (const auto& piece : lent) seen.append(static_cast<const char*>(piece.data()), piece.size());
    EXPECT_EQ(seen, first);
    // The order of a completed write: the buffers are given back first, then their bytes are
    // counted as sent.
    ring.ReleaseBuffers();
    ring.MarkSent(first.size());
    EXPECT_EQ(Unsent(ring), more);
}

TEST(ByteRingTest, WithoutHistoryNothingIsKeptOnceSent) {
    ByteRing ring(0);
    const std::string data(3000, 'x');
    // With no history, bytes already sent take no storage but still move the stream position,
    // which is why the end is 6000 after two blocks of 3000.
    ring.AppendSent(Bytes(data), data.size());
    EXPECT_EQ(ring.Capacity(), 0u);
    ring.AppendUnsent(Bytes(data), data.size());
    EXPECT_GT(ring.Capacity(), 0u);
    ring.MarkSent(data.size());
    EXPECT_EQ(ring.Capacity(), 0u);
    EXPECT_EQ(ring.End(), 6000u);
    // Even the last byte sent is gone when there is no history.
    EXPECT_FALSE(ring.Rewind(5999));
}

// The command line "zel-server --listen 127.0.0.1:0" plus extra, parsed.
std::string ParseWithListen(std::vector<std::string> extra, ServerOptions& options) {
    std::vector<std::string> args = {"zel-server", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change between here and the end
    // of the parse.
    for (std::string& arg : args) argv.push_back(&arg[0]);
    return ParseServerOptions(static_cast<int>(argv.size()), argv.data(), options);
}

// Without --threads the server runs one loop per core; an explicit count
// holds between 1 and 256.
TEST(ServerOptionsTest, ThreadsDefaultToTheCoresAndAreBounded) {
    struct Case {
        std::vector<std::string> extra;
        bool accepted;
        unsigned threads;
    };
    // hardware_concurrency may return 0 when the count is unknown; the expected value is then 1.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const Case cases[] = {
        {{}, true, cores},           {{"--threads", "1"}, true, 1},    {{"--threads", "256"}, true, 256},
        {{"--threads", "0"}, false, 0}, {{"--threads", "257"}, false, 0}, {{"--threads", "-2"}, false, 0},
    };
    for (const Case& c : cases) {
        ServerOptions options;
        const std::string error = ParseWithListen(c.extra, options);
        const std::string what = c.extra.empty() ? "defaults" : c.extra.back();
        EXPECT_EQ(error.empty(), c.accepted) << what << ": " << error;
        if (c.accepted) {
            EXPECT_EQ(options.threads, c.threads) << what;
        }
    }
}

// Without flags the bounds follow the descriptor limit, so that a flood
// meets one before accept runs out of descriptors; flags set them, and the
// bytes a session holds cannot be set below the history it must keep.
TEST(ServerOptionsTest, BoundsFollowTheDescriptorLimitUnlessSet) {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Lowering the soft limit alone leaves the hard limit in place, so the old value can be set
    // again without privileges.
    struct rlimit lowered = saved;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    struct Case {
        std::vector<std::string> extra;
        std::string error;  // part of the error, "" when accepted
        size_t sessions, perSource, initPending, sessionBytes;
    };
    // With 256 descriptors the defaults are 112 sessions and half of that, 56, per source. The
    // default bytes per session follow the history: 307200 + 786432, or 1000 + 786432 with a
    // smaller one. The value 66536 is accepted beside a history of 1000.
    const Case cases[] = {
        {{}, "", 112, 56, 112, 307200 + 786432},
        {{"--max-sessions", "5", "--max-per-source", "3", "--max-init-pending", "4"}, "", 5, 3, 4, 307200 + 786432},
        {{"--history-bytes", "1000", "--max-session-bytes", "66536"}, "", 112, 56, 112, 66536},
        {{"--history-bytes", "1000"}, "", 112, 56, 112, 1000 + 786432},
        {{"--max-session-bytes", "370000"}, "--max-session-bytes must be at least", 0, 0, 0, 0},
        {{"--max-sessions", "0"}, "bad value '0' for --max-sessions", 0, 0, 0, 0},
        {{"--max-per-source", "x"}, "bad value 'x' for --max-per-source", 0, 0, 0, 0},
        {{"--max-init-pending", "1000001"}, "bad value", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ServerOptions options;
        const std::string error = ParseWithListen(c.extra, options);
        const std::string what = c.extra.empty() ? "defaults" : c.extra.front();
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << what << ": " << error;
            // A refused command line is judged by its message alone; the options are not looked
            // at.
            continue;
        }
        EXPECT_EQ(error, "") << what;
        EXPECT_EQ(options.maxSessions, c.sessions) << what;
        EXPECT_EQ(options.maxPerSource, c.perSource) << what;
        EXPECT_EQ(options.maxInitPending, c.initPending) << what;
        EXPECT_EQ(options.maxSessionBytes, c.sessionBytes) << what;
    }
    // The limit belongs to the whole process. The loop above uses EXPECT because an ASSERT would
    // return before this line and leave later tests with 256 descriptors.
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// An instance name leads every id so that a balancer can route a resume by
// it; only names that cannot run into the separator or the random part are
// taken, and the random part stays as long as without a name.
TEST(ServerOptionsTest, InstanceNamesAreShortAndPlain) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // The longest allowed name passes and one character more fails. The dot is refused because it
    // separates the name from the random part.
    const Case cases[] = {
        {"a", true},
        {"east-1_B", true},
        {std::string(kMaxInstanceLength, 'x'), true},
        {std::string(kMaxInstanceLength + 1, 'x'), false},
        {"", false},
        {"a.b", false},
        {"a b", false},
        {"a/b", false},
        {"a\xc3\xa9", false},
        {"a:b", false},
    };
    for (const Case& c : cases) {
        ServerOptions options;
        const std::string error = ParseWithListen({"--instance", c.name}, options);
        EXPECT_EQ(error.empty(), c.accepted) << "'" << c.name << "': " << error;
        if (c.accepted) {
            EXPECT_EQ(options.instance, c.name);
        } else {
            EXPECT_NE(error.find("--instance"), std::string::npos) << c.name << ": " << error;
        }
    }
    // Leaving the option out gives an empty name, while passing an empty name is an error.
    ServerOptions defaults;
    EXPECT_EQ(ParseWithListen({}, defaults), "");
    EXPECT_EQ(defaults.instance, "");
}

// Upper-case digits fail as well, since ids are written in lower case.
bool IsHex32(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SessionIdTest, InstanceLeadsTheRandomPart) {
    const std::string plain = NewSessionId();
    EXPECT_TRUE(IsHex32(plain)) << plain;
    const std::string first = NewSessionId("east-1");
    const std::string second = NewSessionId("east-1");
    for (const std::string& id : {first, second}) {
        // An ASSERT, since substr(7) below throws on an id shorter than the seven characters of
        // "east-1.".
        ASSERT_EQ(id.rfind("east-1.", 0), 0u) << id;
        EXPECT_TRUE(IsHex32(id.substr(7))) << id;
    }
    EXPECT_NE(first, second);
    EXPECT_NE(first.substr(7), plain);
}

}  // namespace
}  // namespace server
}  // namespace zel
