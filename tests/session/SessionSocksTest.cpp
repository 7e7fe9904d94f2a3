/*
 * Runs a session through a scripted SOCKS proxy to a tunnel server and checks it from three sides:
 * what the proxy was asked, what the server received and which lines the session logged. A test
 * first scripts the proxy and sets the session's proxy settings, then calls StartSession and pumps
 * with RunUntil or RunFor until the expected state is there. Three parameter tables drive the
 * request format, failures on a reconnect and failures on the first establishment. Single tests
 * add an oversize user name, client bytes that come early and a proxy that stays silent.
 */
#include "service/proxy/ZELProxySession.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "platform/TimeSeam.h"
#include "support/FakeSocksProxy.h"
#include "support/FakeTunnelServer.h"
#include "support/Payload.h"
#include "support/SecretRegistry.h"
#include "support/Sha256.h"
#include "support/SocketFd.h"

namespace sessiontest {
namespace {

using zeltest::FakeSocksProxy;
using zeltest::FakeTunnelServer;
using zeltest::kTestProxyPassword;
using zeltest::Sha256;

// Virtual time runs this many times faster than real time: RunFor(300) spans 300 ms x 200 = 60 s,
// and a 30 s deadline passes in about 150 ms.
constexpr uint32_t kSpeed = 200;
constexpr int kLongMs = 20000;

class SessionSocksTest : public SessionTest {
protected:
    void SetUp() override {
        // The base setup goes first, so the speed set below is the one that holds when the test
        // body starts.
        SessionTest::SetUp();
        // Reconnect loops, were there any, would show within the test's run.
        zel::TimeSeam::SetSpeed(kSpeed);
    }
    // Log prefix built from the session's client port. Counting lines with it ties them to this
    // session, so the pointer must still be set when it is called.
    std::string Tag(const boost::shared_ptr<zel::ZELProxySession>& session) const {
        return "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ")";
    }
    std::string ProxyText() const { return proxy.Ip() + ":" + std::to_string(proxy.Port()); }
    // googletest builds a new fixture object for each test, so indexes such as Received(0) and the
    // connection counts refer to that test alone.
    FakeTunnelServer server;
    FakeSocksProxy proxy;
};

// What the session asks the proxy for, and that the tunnel then carries.
struct RequestCase {
    // Becomes the last part of the test's name, so it has to be unique in its table and made of
    // letters and digits.
    const char* name;
    ZELNetworkProxyType type;
    std::string serverHost;  // empty: the address
    std::string user;
    // A non-empty password also makes the proxy demand credentials.
    std::string password;
    // SOCKS5 method numbers in the order offered: 0 is no authentication, 2 is user name and
    // password. Empty for SOCKS4, which has no method negotiation.
    std::vector<uint8_t> methods;
    // 1 for an IPv4 address, 3 for a name. The SOCKS4 rows expect the same numbers, with 3 for the
    // 4a form.
    int atyp;
    std::string host;  // as the proxy saw it
    size_t splitAt;    // the final reply in two parts
};

// googletest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of a dump of the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class SessionSocksRequestTest : public SessionSocksTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(SessionSocksRequestTest, AsksForTheTunnelServerThenSendsTheInit) {
    const RequestCase& c = GetParam();
    // Keyed on the password, not the user: the Socks4Address row has a user but no password, since
    // SOCKS4 carries only a user id.
    if (!c.password.empty()) proxy.RequireCredentials(c.user, c.password);
    proxy.SetAnswers({[&] {
        FakeSocksProxy::Answer answer;
        answer.splitAt = c.splitAt;
        return answer;
    }()});
    SetProxy(c.type, proxy.Ip(), proxy.Port(), c.user, c.password);
    // The name rows pass both the address and a host. Seeing "localhost" with type 3 at the proxy
    // then proves that the name was handed on and not replaced by the address.
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port(), true, c.serverHost);
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); })) << logger.Transcript();
    ASSERT_TRUE(client.host->WriteAll("through socks"));
    // "through socks" is 7 + 1 + 5 = 13 bytes. The count is awaited because the bytes may still be
    // on their way when WriteAll returns.
    ASSERT_TRUE(RunUntil([&] { return server.ReceivedCount(0) == 13; })) << logger.Transcript();
    EXPECT_EQ(server.Received(0), "through socks");

    const std::vector<FakeSocksProxy::Request> requests = proxy.Requests();
    // Fatal on purpose, because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    const FakeSocksProxy::Request& request = requests[0];
    EXPECT_EQ(request.version, c.type == ZELNetworkProxySock5 ? 5 : 4);
    EXPECT_EQ(request.methods, c.methods);
    EXPECT_EQ(request.atyp, c.atyp);
    EXPECT_EQ(request.host, c.host);
    EXPECT_EQ(request.port, server.Port());
    EXPECT_EQ(request.user, c.user);
    EXPECT_EQ(request.password, c.type == ZELNetworkProxySock5 ? c.password : "");
    ASSERT_EQ(server.Inits().size(), 1u);
    EXPECT_TRUE(server.Inits()[0].message.firstConnect);
    const char* label = c.type == ZELNetworkProxySock5 ? "socks5" : "socks4";
    // The session logs the name when it has one and the address otherwise, so the expected text
    // makes the same choice.
    const std::string serverText = (c.serverHost.empty() ? server.Ip() : c.serverHost) + ":" +
                                   std::to_string(server.Port());
    EXPECT_EQ(logger.Count(std::string("tcp connect ") + label + " proxy " + ProxyText()), 1u);
    EXPECT_EQ(logger.Count(std::string("request ") + label + " proxy " + ProxyText() + " connect to " + serverText),
              1u);
}

// The split points fall inside the reply. 3 cuts a SOCKS5 reply before its address type byte, and
// 5 cuts the eight-byte SOCKS4 reply, so the session has to gather both parts before it decides.
INSTANTIATE_TEST_SUITE_P(
    Requests, SessionSocksRequestTest,
    ::testing::Values(RequestCase{"Socks5Address", ZELNetworkProxySock5, "", "", "", {0}, 1, "127.0.0.1", 0},
                      RequestCase{"Socks5NameWithCredentials", ZELNetworkProxySock5, "localhost", "alice",
                                  kTestProxyPassword, {0, 2}, 3, "localhost", 0},
                      RequestCase{"Socks5SplitReply", ZELNetworkProxySock5, "", "", "", {0}, 1, "127.0.0.1", 3},
                      RequestCase{"Socks4Address", ZELNetworkProxySock4, "", "alice", "", {}, 1, "127.0.0.1", 0},
                      RequestCase{"Socks4aName", ZELNetworkProxySock4, "localhost", "", "", {}, 3, "localhost", 5}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// A proxy failure on a reconnect of an established resumable session: the
// line the host sees, and whether the session reconnects or ends.
struct ReplyCase {
    const char* name;
    ZELNetworkProxyType type;
    int code;
    std::string line;  // after the session tag
    // True when the session must try again and finish the transfer, false when this reply must end
    // it.
    bool retries;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class SessionSocksReplyTest : public SessionSocksTest, public ::testing::WithParamInterface<ReplyCase> {};

// The server cuts the first tunnel partway through an echo, and the proxy then answers the
// reconnect with the row's code. A retrying row must still deliver every byte, while an ending row
// must remove the session with no further attempt.
TEST_P(SessionSocksReplyTest, FailureOnReconnectIsNamedAndEndsOrRetries) {
    const ReplyCase& c = GetParam();
    constexpr size_t kBytes = 64u << 10;
    const uint64_t seed = zeltest::Payload::SeedForTest();
    const std::string up = zeltest::Payload(seed).Bytes(kBytes);
    // Only two answers are scripted. A third connection, which the retrying rows make, is past the
    // list and is granted.
    proxy.SetAnswers({FakeSocksProxy::Answer::Granted(), FakeSocksProxy::Answer::Code(c.code)});
    SetProxy(c.type, proxy.Ip(), proxy.Port());
    FakeTunnelServer::Fault cut;
    cut.connection = 0;
    // 65536 / 4 = 16384 bytes in, so the cut comes with most of the upload still to go.
    cut.afterReceived = kBytes / 4;
    server.AddFault(cut);
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); })) << logger.Transcript();

    std::string echoed;
    // The result matters only for retrying rows. In the others the session is expected to end
    // partway through the echo.
    const bool whole = EchoThrough(up, echoed, kLongMs);
    EXPECT_EQ(logger.Count(Tag(session) + c.line), 1u) << logger.Transcript();
    if (c.retries) {
        ASSERT_TRUE(whole && !Removed()) << "seed " << seed << ": " << logger.Transcript();
        EXPECT_EQ(Sha256::Of(echoed), Sha256::Of(up)) << "seed " << seed;
        // Two connections carried the upload, yet it must read as one whole stream: a byte lost or
        // sent twice at the cut would change the digest.
        EXPECT_EQ(Sha256::Of(server.Received(0)), Sha256::Of(up)) << "seed " << seed;
        EXPECT_EQ(proxy.ConnectionCount(), 3u);  // granted, refused, granted
        // One fewer than at the proxy, since the refused attempt did not get as far as the server.
        EXPECT_EQ(server.ConnectionCount(), 2u);
        EXPECT_GE(logger.CountContaining(Tag(session) + " resend "), 1u) << logger.Transcript();
        return;
    }
    ASSERT_TRUE(RunUntil([&] { return Removed(); })) << logger.Transcript();
    EXPECT_TRUE(session->Finished());
    RunFor(300);  // a minute of virtual time: no further attempt
    // The granted connection and the refused one. A retry during the minute above would make it
    // three.
    EXPECT_EQ(proxy.ConnectionCount(), 2u);
    EXPECT_EQ(owner->removals, 1);
}

// Codes that object to the request or the user (0x02, 0x07, 0x08, 0x5D) end the session, as
// repeating the same request would not help. Codes for a condition that may pass retry, and so
// does 0x5B, which does not tell a rejection from a failure.
INSTANTIATE_TEST_SUITE_P(
    Codes, SessionSocksReplyTest,
    ::testing::Values(
        ReplyCase{"GeneralFailure", ZELNetworkProxySock5, 0x01, " SOCKS5 proxy reply 0x01: general failure.", true},
        ReplyCase{"NotAllowed", ZELNetworkProxySock5, 0x02,
                  " SOCKS5 proxy reply 0x02: connection not allowed by ruleset.", false},
        ReplyCase{"NetworkUnreachable", ZELNetworkProxySock5, 0x03, " SOCKS5 proxy reply 0x03: network unreachable.",
                  true},
        ReplyCase{"HostUnreachable", ZELNetworkProxySock5, 0x04, " SOCKS5 proxy reply 0x04: host unreachable.", true},
        ReplyCase{"Refused", ZELNetworkProxySock5, 0x05, " SOCKS5 proxy reply 0x05: connection refused.", true},
        ReplyCase{"TtlExpired", ZELNetworkProxySock5, 0x06, " SOCKS5 proxy reply 0x06: TTL expired.", true},
        ReplyCase{"CommandNotSupported", ZELNetworkProxySock5, 0x07, " SOCKS5 proxy reply 0x07: command not supported.",
                  false},
        ReplyCase{"AddressTypeNotSupported", ZELNetworkProxySock5, 0x08,
                  " SOCKS5 proxy reply 0x08: address type not supported.", false},
        ReplyCase{"Socks4Rejected", ZELNetworkProxySock4, 0x5B, " SOCKS4 proxy reply 0x5b: request rejected or failed.",
                  true},
        ReplyCase{"Socks4UserMismatch", ZELNetworkProxySock4, 0x5D,
                  " SOCKS4 proxy reply 0x5d: identd reports another user id.", false}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// Failures of a first establishment end the session once, whatever their kind.
struct FirstCase {
    const char* name;
    // An empty answer leaves the proxy to its normal course, so the credential check decides the
    // outcome.
    FakeSocksProxy::Answer answer;
    std::string user;  // the proxy wants "alice" with kTestProxyPassword
    std::string password;
    std::string line;
};

void PrintTo(const FirstCase& c, std::ostream* os) { *os << c.name; }

class SessionSocksFirstTest : public SessionSocksTest, public ::testing::WithParamInterface<FirstCase> {};

// Code 0x05 retries on a reconnect but must end the session here, where no tunnel has been
// established yet.
TEST_P(SessionSocksFirstTest, EndsOnceWithTheLine) {
    const FirstCase& c = GetParam();
    proxy.RequireCredentials("alice", kTestProxyPassword);
    proxy.SetAnswers({c.answer});
    SetProxy(ZELNetworkProxySock5, proxy.Ip(), proxy.Port(), c.user, c.password);
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return Removed(); })) << logger.Transcript();
    EXPECT_TRUE(session->Finished());
    // Time passes before the counts are taken, so that a late second attempt or a repeated log
    // line would show up in them.
    RunFor(300);
    EXPECT_EQ(logger.Count(Tag(session) + c.line), 1u) << logger.Transcript();
    EXPECT_EQ(proxy.ConnectionCount(), 1u);
    EXPECT_EQ(server.ConnectionCount(), 0u);
    EXPECT_EQ(owner->removals, 1);
}

// An answer that names the given method whatever the client offered.
FakeSocksProxy::Answer Method(int method) {
    FakeSocksProxy::Answer answer;
    answer.method = method;
    return answer;
}

// 0xFF is the protocol's own value for no acceptable method. In the last row the session has no
// credentials and so offers only method 0, which makes the proxy's choice of 2 a violation.
INSTANTIATE_TEST_SUITE_P(
    Failures, SessionSocksFirstTest,
    ::testing::Values(
        FirstCase{"WrongPassword", {}, "alice", "Wrong-Passw0rd-5121",
                  " SOCKS5 proxy: username/password rejected (status 1)."},
        FirstCase{"NoUserForAProxyThatWantsOne", Method(0xFF), "", "", " SOCKS5 proxy: no acceptable methods."},
        FirstCase{"RefusedAtFirst", FakeSocksProxy::Answer::Code(0x05), "alice", kTestProxyPassword,
                  " SOCKS5 proxy reply 0x05: connection refused."},
        FirstCase{"MethodNotOffered", Method(0x02), "", "",
                  " SOCKS5 proxy chose method 0x02, which was not offered."}),
    [](const ::testing::TestParamInfo<FirstCase>& info) { return info.param.name; });

// SOCKS5 sends the user name's length in one byte, so 255 is the limit and 256 is the shortest
// name that cannot be sent.
TEST_F(SessionSocksTest, OversizeUserNameIsRefusedBeforeAnythingIsSent) {
    SetProxy(ZELNetworkProxySock5, proxy.Ip(), proxy.Port(), std::string(256, 'u'), kTestProxyPassword);
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return Removed(); })) << logger.Transcript();
    EXPECT_TRUE(session->Finished());
    EXPECT_EQ(logger.Count(Tag(session) +
                           " socks5 proxy request not sent: SOCKS5 user name or password over 255 bytes."),
              1u)
        << logger.Transcript();
    // Once the session is gone its connection closes: the proxy saw not a byte.
    session.reset();
    RunFor(20);
    // The proxy records the connection on its own side, hence the wait. A connection that closes
    // without a byte still gives one entry, with raw empty.
    ASSERT_TRUE(proxy.WaitUntil([&] { return proxy.Requests().size() == 1; }));
    EXPECT_EQ(proxy.Requests()[0].raw, "");
}

// A client that speaks first on a direct channel: its bytes wait for the
// grant and the init-ack, and reach the server whole and in order.
TEST_F(SessionSocksTest, DirectChannelBytesSentDuringTheHandshakeArriveAfterTheInit) {
    FakeSocksProxy::Answer slow;
    slow.splitAt = 4;  // the grant comes in two parts, a pause apart
    proxy.SetAnswers({slow});
    SetProxy(ZELNetworkProxySock5, proxy.Ip(), proxy.Port());
    auto session = StartSession(ZELProxyChannelDirect, server.Ip(), server.Port());
    // Written right after the start, with no wait for the relay, so the bytes come in while the
    // handshake is under way.
    ASSERT_TRUE(client.host->WriteAll("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(client.host->WriteAll("Host: x\r\n\r\n"));
    // The session has the bytes while the grant is still on its way.
    ASSERT_TRUE(RunUntil([&] { return owner->localReceived; })) << logger.Transcript();
    // Shows that the bytes really were taken in early; otherwise the test would pass without
    // covering the waiting.
    EXPECT_FALSE(session->RelayEnabled());
    // 16 bytes of request line and 11 of header with the blank line make 27.
    ASSERT_TRUE(RunUntil([&] { return server.ReceivedCount(0) == 27; })) << logger.Transcript();
    EXPECT_EQ(server.Received(0), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(server.Inits().size(), 1u);
    EXPECT_TRUE(server.Inits()[0].message.directChannel);
}

// A proxy that accepts and never answers is bounded by the establish deadline.
TEST_F(SessionSocksTest, SilentProxyIsBoundedByTheEstablishDeadline) {
    // Listens but does not accept. The kernel completes the TCP handshake from the backlog, so the
    // session connects and then waits for a reply, which is the stage the expected line names.
    const zeltest::SocketFd silent = zeltest::ListenLoopback(zeltest::Family::IPv4);
    SetProxy(ZELNetworkProxySock5, "127.0.0.1", zeltest::LocalPort(silent.Get()));
    auto session = StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    ASSERT_TRUE(RunUntil([&] { return Removed(); })) << logger.Transcript();
    EXPECT_EQ(logger.Count(Tag(session) + " establish timeout: no socks proxy reply within 30 seconds."), 1u)
        << logger.Transcript();
}

}  // namespace
}  // namespace sessiontest
