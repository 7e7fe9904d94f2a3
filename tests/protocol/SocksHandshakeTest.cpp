/*
 * Checks the client side of the SOCKS4 and SOCKS5 handshakes against scripted proxy replies,
 * without a socket. Three tables of cases feed three parameterized suites: exchanges that succeed,
 * replies that make the handshake fail, and targets that are refused before a handshake exists.
 * Make builds a handshake, Drive plays a reply stream into it in chosen pieces, and the tests
 * compare the resulting Outcome with the table. The client speaks first, so its outgoing bytes are
 * taken once before the first reply is fed and again after each fed piece.
 */
#include "service/proxy/SocksHandshake.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using zel::SocksHandshake;
using zel::SocksTarget;
using Step = SocksHandshake::Step;

// Builds a byte string from integers, so NUL bytes survive where a plain literal would stop at
// them. Values over 127 such as 0xBB wrap into char and compare equal to the same byte written by
// the library.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

const std::string kUser = "alice";
// The lengths of these two strings appear as the bytes 5 and 15 in Socks5NameWithAuth, so changing
// either one means changing that row. The password is also searched for in error texts, which
// works only while it cannot occur there by chance.
const std::string kPassword = "s3cret-Passw0rd";

// One handshake: what the library sends, in order, and what the proxy answers.
struct RequestCase {
    const char* name;
    ZELNetworkProxyType type;
    SocksTarget target;
    std::string sent;     // every message the library writes, joined
    std::string replies;  // every reply of the proxy, joined
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as a dump of the object's raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// Lengths and ports in the rows are written out by hand. Ports are big-endian: 443 is 0x01 0xBB
// and 8443 is 0x20 0xFB (32 * 256 + 251). The 14 before the host name is the length of
// tunnel.example.
std::vector<RequestCase> RequestCases() {
    const std::string name = "tunnel.example";
    // The 16 address bytes of ::1, fifteen zeros and a one. The count is given to the constructor
    // because a literal of NUL bytes would be taken as empty.
    const std::string v6 = std::string(15, '\0') + '\1';
    return {
        {"Socks5Ipv4NoAuth", ZELNetworkProxySock5, {"10.1.2.3", 443, "", ""},
         Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}),
         Bytes({5, 0}) + Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39})},
        {"Socks5NameWithAuth", ZELNetworkProxySock5, {name, 8443, kUser, kPassword},
         Bytes({5, 2, 0, 2}) + Bytes({1, 5}) + kUser + Bytes({15}) + kPassword + Bytes({5, 1, 0, 3, 14}) + name +
             Bytes({0x20, 0xFB}),
         Bytes({5, 2}) + Bytes({1, 0}) + Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
        // A proxy that takes anyone skips the sub-negotiation.
        {"Socks5UserButNoAuthChosen", ZELNetworkProxySock5, {"10.1.2.3", 80, kUser, kPassword},
         Bytes({5, 2, 0, 2}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}),
         Bytes({5, 0}) + Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"Socks5Ipv6", ZELNetworkProxySock5, {"::1", 80, "", ""},
         Bytes({5, 1, 0}) + Bytes({5, 1, 0, 4}) + v6 + Bytes({0, 80}),
         Bytes({5, 0}) + Bytes({5, 0, 0, 4}) + v6 + Bytes({0, 80})},
        // Bound address given as a name, the longest reply there is.
        {"Socks5ReplyWithLongName", ZELNetworkProxySock5, {"10.1.2.3", 80, "", ""},
         Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}),
         Bytes({5, 0}) + Bytes({5, 0, 0, 3, 255}) + std::string(255, 'n') + Bytes({0, 80})},
        {"Socks4Ipv4", ZELNetworkProxySock4, {"10.1.2.3", 443, kUser, kPassword},
         Bytes({4, 1, 0x01, 0xBB, 10, 1, 2, 3}) + kUser + Bytes({0}),
         Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})},
        {"Socks4aName", ZELNetworkProxySock4, {name, 8443, kUser, ""},
         Bytes({4, 1, 0x20, 0xFB, 0, 0, 0, 1}) + kUser + Bytes({0}) + name + Bytes({0}),
         Bytes({0, 0x5A, 0x20, 0xFB, 0, 0, 0, 0})},
        {"Socks4aNameNoUser", ZELNetworkProxySock4, {name, 22, "", ""},
         Bytes({4, 1, 0, 22, 0, 0, 0, 1, 0}) + name + Bytes({0}),
         Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})},
    };
}

// Makes a handshake that is expected to be possible. A fatal ASSERT cannot be used in a function
// that returns a value, so a failure is only recorded here with the library's error text and null
// is returned; callers assert on the pointer before they use it.
std::unique_ptr<SocksHandshake> Make(ZELNetworkProxyType type, const SocksTarget& target) {
    std::string error;
    std::unique_ptr<SocksHandshake> handshake = zel::MakeSocksHandshake(type, target, error);
    EXPECT_TRUE(handshake) << error;
    return handshake;
}

// What one run gave: everything sent, the last step, and the bytes the
// handshake left to the tunnel.
struct Outcome {
    std::string sent;
    // The initial value lets Drive feed the first piece; any other step would send the whole
    // stream to rest.
    Step step = Step::kNeedMore;
    // What Feed left unused in the piece that ended the handshake, followed by all later pieces
    // whole.
    std::string rest;
};

// Feeds stream in the given pieces, as reads from the proxy would bring it.
Outcome Drive(SocksHandshake& handshake, const std::string& stream, const std::vector<size_t>& cuts) {
    Outcome run;
    // The first message is ready before any reply arrives. Taking it here keeps sent in the order
    // the bytes would go out.
    run.sent = handshake.TakeOutgoing();
    size_t from = 0;
    // Cuts are end offsets in ascending order, and the stream's size is added as the last one. A
    // cut of {2} in a stream of 12 bytes gives the pieces [0, 2) and [2, 12). A cut at 0 gives an
    // empty first piece, so Feed must also cope with no bytes and ask for more.
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        const std::string piece = stream.substr(from, end - from);
        from = end;
        // After the handshake has ended, by success or failure, it is not fed again and the
        // remaining pieces count as tunnel data.
        if (run.step != Step::kNeedMore) {
            run.rest += piece;
            continue;
        }
        size_t used = 0;
        run.step = handshake.Feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), used);
        run.sent += handshake.TakeOutgoing();
        if (run.step == Step::kNeedMore) {
            // Drive does not offer bytes a second time, so a handshake that wants more must have
            // taken the whole piece and buffered what it cannot use yet.
            EXPECT_EQ(used, piece.size());
        } else {
            // The last piece can run past the end of the replies, and used marks the border. If 12
            // reply bytes and the tail come in one piece, used must be 12 and substr(12) is the
            // tail.
            run.rest += piece.substr(used);
        }
    }
    return run;
}

class SocksRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SocksRequestTest, SendsExactBytesAndLeavesTunnelBytesWhereverTcpCutsTheReplies) {
    const RequestCase& c = GetParam();
    // The tail sits directly behind the last reply, as when the far end speaks at once. The letter
    // after \x02 must not be a hex digit, or the compiler would read it as part of the escape.
    const std::string tail = "\x01\x02init-ack and data";
    const std::string stream = c.replies + tail;
    // Tries every split into two pieces, both ends included. Socks4Ipv4 has 8 reply bytes and 19
    // tail bytes, so its cuts run from 0 to 27: below 8 they fall inside the reply, at 8 on the
    // border, above it in the tunnel data.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // A handshake keeps its progress between calls, so each cut needs a new one.
        auto handshake = Make(c.type, c.target);
        ASSERT_TRUE(handshake);
        const Outcome run = Drive(*handshake, stream, {cut});
        ASSERT_EQ(run.step, Step::kDone) << "cut at " << cut << ": " << handshake->Failure();
        EXPECT_EQ(run.sent, c.sent) << "cut at " << cut;
        EXPECT_EQ(run.rest, tail) << "cut at " << cut;
    }
    // Byte by byte.
    std::vector<size_t> every;
    // Stops one short of the size because Drive adds that end itself.
    for (size_t at = 1; at < stream.size(); ++at) every.push_back(at);
    auto handshake = Make(c.type, c.target);
    ASSERT_TRUE(handshake);
    const Outcome run = Drive(*handshake, stream, every);
    ASSERT_EQ(run.step, Step::kDone) << handshake->Failure();
    EXPECT_EQ(run.sent, c.sent);
    EXPECT_EQ(run.rest, tail);
}

TEST_P(SocksRequestTest, WaitsWhileAReplyIsIncomplete) {
    const RequestCase& c = GetParam();
    auto handshake = Make(c.type, c.target);
    ASSERT_TRUE(handshake);
    // Only the last byte of the last reply is held back, so earlier replies are complete and the
    // handshake is as far as it can get without being done.
    const Outcome run = Drive(*handshake, c.replies.substr(0, c.replies.size() - 1), {});
    EXPECT_EQ(run.step, Step::kNeedMore);
    EXPECT_TRUE(run.rest.empty());
    // Compares only the first run.sent.size() bytes of the expected text, so a shorter output
    // passes, while a wrong byte or one too many does not.
    EXPECT_EQ(c.sent.compare(0, run.sent.size(), run.sent), 0) << "sent only a prefix of the messages";
}

// The case name becomes part of the test name, so it has to be unique in its table and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, SocksRequestTest, ::testing::ValuesIn(RequestCases()),
                         [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// Replies the handshake refuses, and how.
struct FailureCase {
    const char* name;
    ZELNetworkProxyType type;
    // Gives the target a user and password, which makes SOCKS5 offer method 2. Without them a
    // proxy that picks 2 gets the MethodNotOffered failure.
    bool withUser;
    std::string replies;
    std::string failure;
    // The value FailureEnds() must return. In the table it is false for SOCKS5 replies 1, 3, 4, 5
    // and 6 and for SOCKS4 reply 0x5b, and true for the other codes and for malformed answers.
    bool ends;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<FailureCase> FailureCases() {
    // An accepted greeting, put in front of a reply so that the handshake gets as far as reading
    // it.
    const std::string method = Bytes({5, 0});
    // rep(5) gives 5 0 for the method, then the ten bytes 5 5 0 1 and six zeros for address and
    // port.
    auto rep = [&](int code) { return method + Bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); };
    // A SOCKS4 reply is eight bytes with the code in the second. The first is 0, not 4, which is
    // why Socks4BadVersion expects "not 0".
    auto cd = [](int code) { return Bytes({0, code, 0, 0, 0, 0, 0, 0}); };
    // Texts are compared in full, so they fix the number formats too: codes are two hex digits,
    // versions and address types decimal. HttpProxyInstead reports version 72 because that is the
    // character code of the H that opens an HTTP answer.
    return {
        {"MethodBadVersion", ZELNetworkProxySock5, false, Bytes({4, 0}), "SOCKS5 proxy answered version 4, not 5", true},
        {"NoAcceptableMethods", ZELNetworkProxySock5, true, Bytes({5, 0xFF}), "SOCKS5 proxy: no acceptable methods", true},
        {"MethodNotOffered", ZELNetworkProxySock5, false, Bytes({5, 2}),
         "SOCKS5 proxy chose method 0x02, which was not offered", true},
        {"AuthRejected", ZELNetworkProxySock5, true, Bytes({5, 2, 1, 1}),
         "SOCKS5 proxy: username/password rejected (status 1)", true},
        {"AuthBadVersion", ZELNetworkProxySock5, true, Bytes({5, 2, 5, 0}),
         "SOCKS5 proxy answered authentication version 5, not 1", true},
        {"GeneralFailure", ZELNetworkProxySock5, false, rep(1), "SOCKS5 proxy reply 0x01: general failure", false},
        {"NotAllowed", ZELNetworkProxySock5, false, rep(2), "SOCKS5 proxy reply 0x02: connection not allowed by ruleset",
         true},
        {"NetworkUnreachable", ZELNetworkProxySock5, false, rep(3), "SOCKS5 proxy reply 0x03: network unreachable", false},
        {"HostUnreachable", ZELNetworkProxySock5, false, rep(4), "SOCKS5 proxy reply 0x04: host unreachable", false},
        {"Refused", ZELNetworkProxySock5, false, rep(5), "SOCKS5 proxy reply 0x05: connection refused", false},
        {"TtlExpired", ZELNetworkProxySock5, false, rep(6), "SOCKS5 proxy reply 0x06: TTL expired", false},
        {"CommandNotSupported", ZELNetworkProxySock5, false, rep(7), "SOCKS5 proxy reply 0x07: command not supported",
         true},
        {"AddressTypeNotSupported", ZELNetworkProxySock5, false, rep(8),
         "SOCKS5 proxy reply 0x08: address type not supported", true},
        {"UnassignedCode", ZELNetworkProxySock5, false, rep(0x42), "SOCKS5 proxy reply 0x42: unassigned reply code", true},
        {"ReplyBadVersion", ZELNetworkProxySock5, false, method + Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
         "SOCKS5 proxy answered version 4, not 5", true},
        {"ReplyBadAddressType", ZELNetworkProxySock5, false, method + Bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0}),
         "SOCKS5 proxy reply with address type 7", true},
        {"HttpProxyInstead", ZELNetworkProxySock5, false, "HTTP/1.1 400 Bad Request\r\n\r\n",
         "SOCKS5 proxy answered version 72, not 5", true},
        {"Socks4Rejected", ZELNetworkProxySock4, true, cd(0x5B), "SOCKS4 proxy reply 0x5b: request rejected or failed",
         false},
        {"Socks4NoIdentd", ZELNetworkProxySock4, true, cd(0x5C), "SOCKS4 proxy reply 0x5c: no identd reachable on the client",
         true},
        {"Socks4UserMismatch", ZELNetworkProxySock4, true, cd(0x5D),
         "SOCKS4 proxy reply 0x5d: identd reports another user id", true},
        {"Socks4Unassigned", ZELNetworkProxySock4, true, cd(0x10), "SOCKS4 proxy reply 0x10: unassigned reply code", true},
        {"Socks4BadVersion", ZELNetworkProxySock4, true, Bytes({5, 0x5A, 0, 0, 0, 0, 0, 0}),
         "SOCKS4 proxy answered version 5, not 0", true},
    };
}

class SocksFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SocksFailureTest, NamesTheProtocolAndCodeAndSaysWhetherItEnds) {
    const FailureCase& c = GetParam();
    // The target is a name, so the SOCKS4 rows send the form that carries a name after the user
    // id.
    const SocksTarget target{"tunnel.example", 443, c.withUser ? kUser : "", c.withUser ? kPassword : ""};
    // Whole, and cut before its last byte (the failure waits for the byte).
    for (const bool cut : {false, true}) {
        auto handshake = Make(c.type, target);
        ASSERT_TRUE(handshake);
        // With cut set, the first piece lacks the last reply byte and the second brings it
        // together with "more". The subtraction needs a reply of at least one byte, which each row
        // has.
        const std::vector<size_t> cuts = cut ? std::vector<size_t>{c.replies.size() - 1} : std::vector<size_t>{};
        const Outcome run = Drive(*handshake, c.replies + "more", cuts);
        ASSERT_EQ(run.step, Step::kFailed) << "cut " << cut;
        EXPECT_EQ(handshake->Failure(), c.failure);
        EXPECT_EQ(handshake->FailureEnds(), c.ends);
        EXPECT_EQ(handshake->Failure().find(kPassword), std::string::npos);
        // Nothing more is sent after a failure, and nothing more is taken.
        size_t used = 1;
        // used starts at 1, so the zero expected below proves that Feed wrote to it.
        EXPECT_EQ(handshake->Feed(reinterpret_cast<const uint8_t*>("x"), 1, used), Step::kFailed);
        EXPECT_EQ(used, 0u);
        EXPECT_TRUE(handshake->TakeOutgoing().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, SocksFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Targets that no request can carry are refused before anything is sent.
struct RefusedCase {
    const char* name;
    ZELNetworkProxyType type;
    SocksTarget target;
    std::string error;  // empty: accepted
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusedCase> RefusedCases() {
    // A one-byte length field holds at most 255, so these two strings stand on either side of that
    // limit. SOCKS4 ends its strings with NUL instead, yet the rows hold it to the same 255.
    const std::string longest(255, 'a');
    const std::string tooLong(256, 'a');
    // Strings with a NUL inside are built with an explicit length of 3, since the literal alone
    // would end after the a. Socks5PasswordOver255 carries kPassword at its end, so an error text
    // that quoted the whole password would be caught by the search in the test.
    return {
        {"Socks5NameAt255", ZELNetworkProxySock5, {longest, 1, longest, longest}, ""},
        {"Socks5NameOver255", ZELNetworkProxySock5, {tooLong, 1, "", ""},
         "SOCKS5 host name of 256 bytes, a request carries 1 to 255"},
        {"Socks5EmptyName", ZELNetworkProxySock5, {"", 1, "", ""},
         "SOCKS5 host name of 0 bytes, a request carries 1 to 255"},
        {"Socks5UserOver255", ZELNetworkProxySock5, {"10.0.0.1", 1, tooLong, "pw"},
         "SOCKS5 user name or password over 255 bytes"},
        {"Socks5PasswordOver255", ZELNetworkProxySock5, {"10.0.0.1", 1, "u", tooLong + kPassword},
         "SOCKS5 user name or password over 255 bytes"},
        {"Socks4NameAt255", ZELNetworkProxySock4, {longest, 1, longest, ""}, ""},
        {"Socks4NameOver255", ZELNetworkProxySock4, {tooLong, 1, "", ""},
         "SOCKS4 host name of 256 bytes, a request carries 1 to 255 without NUL"},
        {"Socks4NulInName", ZELNetworkProxySock4, {std::string("a\0b", 3), 1, "", ""},
         "SOCKS4 host name of 3 bytes, a request carries 1 to 255 without NUL"},
        {"Socks4UserOver255", ZELNetworkProxySock4, {"10.0.0.1", 1, tooLong, ""},
         "SOCKS4 user id must be at most 255 bytes without NUL"},
        {"Socks4NulInUser", ZELNetworkProxySock4, {"10.0.0.1", 1, std::string("a\0b", 3), ""},
         "SOCKS4 user id must be at most 255 bytes without NUL"},
        {"Socks4Ipv6", ZELNetworkProxySock4, {"::1", 1, "", ""}, "SOCKS4 cannot carry the IPv6 address ::1"},
    };
}

class SocksRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SocksRefusedTest, OversizeOrUnfitTargetsAreRefusedUpFront) {
    const RefusedCase& c = GetParam();
    std::string error;
    auto handshake = zel::MakeSocksHandshake(c.type, c.target, error);
    // An empty expected error marks an accepted target. Its first message must be ready before any
    // reply has been fed.
    if (c.error.empty()) {
        ASSERT_TRUE(handshake) << error;
        EXPECT_FALSE(handshake->TakeOutgoing().empty());
        return;
    }
    // A refusal is a null pointer plus a text, so there is no handshake from which bytes could be
    // sent.
    EXPECT_FALSE(handshake);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Targets, SocksRefusedTest, ::testing::ValuesIn(RefusedCases()),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
