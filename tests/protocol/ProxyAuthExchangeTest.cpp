/*
 * Drives the authentication dialogue with a proxy from the first 407 to success or failure,
 * without a network. Begin reads the 407, tries the offered schemes by strength and returns the
 * first request; each later piece of the proxy's data goes to OnReply, which says whether to wait,
 * send, or stop. Stub schemes make the order of choice and the successive legs predictable, and
 * the last test uses the library's own table. An exchange keeps unread body bytes, partial headers
 * and the number of answers between calls, so the data must be fed in the order it arrived.
 */
#include "service/proxy/ProxyAuthExchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/StubProxyScheme.h"

namespace zel {
namespace {

using Action = ProxyAuthExchange::Step::Action;
using Start = ProxyAuthExchange::Start;

const ProxyAuthChooser& Chooser() { return zeltest::StubChooser(); }

// The second field is the CONNECT destination, which also appears as the Host header and as
// Digest's uri.
const ProxyAuthTarget kTarget{"proxy.test", "127.0.0.1:4000", "alice", "secret-password"};

// Both arguments must end each of their header lines with a line break, since only the closing
// empty line is added here. By default the reply announces no body, so the next bytes fed begin a
// new reply.
std::string Reply407(const std::string& challenges, const std::string& extraHeaders = "Content-Length: 0\r\n") {
    return "HTTP/1.1 407 Proxy Authentication Required\r\n" + challenges + extraHeaders + "\r\n";
}

// The bytes may be any stretch of the stream: part of a reply, the rest of a body, or the end of
// one and the start of the next.
ProxyAuthExchange::Step Feed(ProxyAuthExchange& exchange, const std::string& bytes) {
    return exchange.OnReply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(ProxyAuthExchangeTest, TheStrongestSchemeThatAnswersIsChosen) {
    struct Case {
        std::string challenges;
        Start start;
        std::string offered;
        size_t refusals;
    };
    // The offered list keeps the proxy's order and spelling and names a scheme once, however often
    // it appears. A scheme that was tried and gave no answer counts as a refusal; an unavailable
    // one is passed over without being counted. A 407 without any challenge falls to Basic,
    // whereas one naming only unusable schemes is unanswerable.
    const std::vector<Case> cases{
        // Refuser is stronger but does not answer; Stub does; Basic is never reached.
        {"Proxy-Authenticate: Basic realm=\"r\"\r\nProxy-Authenticate: stub, REFUSER\r\n", Start::kAnswered,
         "Basic, stub, REFUSER", 1},
        {"Proxy-Authenticate: Refuser, Basic realm=\"r\"\r\n", Start::kBasic, "Refuser, Basic", 1},
        {"Proxy-Authenticate: Basic realm=\"r\"\r\n", Start::kBasic, "Basic", 0},
        {"", Start::kBasic, "", 0},
        {"Proxy-Authenticate: Unavailable\r\nProxy-Authenticate: Bearer realm=\"x\", Bearer\r\n", Start::kUnanswerable,
         "Unavailable, Bearer", 0},
        {"Proxy-Authenticate: Refuser\r\n", Start::kUnanswerable, "Refuser", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenges);
        ProxyAuthExchange::Begun begun = ProxyAuthExchange::Begin(Reply407(c.challenges), kTarget, Chooser());
        EXPECT_EQ(begun.start, c.start);
        EXPECT_EQ(begun.offered, c.offered);
        EXPECT_EQ(begun.refusals.size(), c.refusals);
        // The exchange object exists only if a scheme answered; with Basic or an unanswerable 407
        // there is nothing to dereference.
        EXPECT_EQ(static_cast<bool>(begun.exchange), c.start == Start::kAnswered);
    }
}

// The 407 body is read to its end, wherever the reads split it, and the
// next legs go on the same connection.
TEST(ProxyAuthExchangeTest, ConnectionBoundLegsShareTheConnectionOnceTheBodyIsRead) {
    const std::string body = "<html>0123456789</html>";
    // The first read ends 5 bytes into the 23-byte body, so 18 body bytes are still to come when
    // the exchange begins.
    const std::string first =
        Reply407("Proxy-Authenticate: Stub\r\n", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body.substr(0, 5);
    ProxyAuthExchange::Begun begun = ProxyAuthExchange::Begin(first, kTarget, Chooser());
    ASSERT_EQ(begun.start, Start::kAnswered);
    // The first leg may go out before the old body has fully arrived; the exchange remembers how
    // much of it to skip.
    ASSERT_EQ(begun.step.action, Action::kSendHere);
    EXPECT_EQ(begun.step.request,
              "CONNECT 127.0.0.1:4000 HTTP/1.1\r\nProxy-Authorization: Stub leg1\r\nHost: 127.0.0.1:4000\r\nAccept: "
              "*/*\r\nContent-Type: text/html\r\nProxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n");
    ProxyAuthExchange& exchange = *begun.exchange;
    // Ten more body bytes leave 8. They must not be searched for a reply, so the only step is to
    // wait.
    EXPECT_EQ(Feed(exchange, body.substr(5, 10)).action, Action::kWait);
    const std::string second = Reply407("Proxy-Authenticate: Stub challenge-token\r\n");
    // This piece holds the last 8 body bytes and the first 20 of the next reply. Skipping too few
    // or too many would spoil the status line that follows.
    EXPECT_EQ(Feed(exchange, body.substr(15) + second.substr(0, 20)).action, Action::kWait);
    const ProxyAuthExchange::Step leg2 = Feed(exchange, second.substr(20));
    ASSERT_EQ(leg2.action, Action::kSendHere);
    EXPECT_NE(leg2.request.find("\r\nProxy-Authorization: Stub leg2\r\n"), std::string::npos);
    // The reply handed back is the second 407 alone, with no remains of the first one's body in
    // front.
    EXPECT_EQ(leg2.reply, second);
    const ProxyAuthExchange::Step done = Feed(exchange, "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(done.action, Action::kConnected);
}

// Before the first leg nothing is tied to the connection, so it can move to a new one. Once a leg
// has been sent, the handshake depends on its connection, and a close between legs ends it.
TEST(ProxyAuthExchangeTest, AProxyThatClosesGetsTheFirstLegOnANewConnectionAndEndsALaterOne) {
    const std::string closing = "Content-Length: 0\r\nConnection: close\r\n";
    ProxyAuthExchange::Begun begun =
        ProxyAuthExchange::Begin(Reply407("Proxy-Authenticate: Stub\r\n", closing), kTarget, Chooser());
    ASSERT_EQ(begun.step.action, Action::kSendOnNewConnection);
    ProxyAuthExchange& exchange = *begun.exchange;
    // On this path the request is kept inside the exchange and fetched after reconnecting, instead
    // of being sent on the old connection.
    const std::string request = exchange.TakeRequestForNewConnection();
    EXPECT_NE(request.find("Proxy-Authorization: Stub leg1\r\n"), std::string::npos);
    EXPECT_EQ(exchange.TakeRequestForNewConnection(), "");  // taken once: a later reconnect starts over
    const ProxyAuthExchange::Step later = Feed(exchange, Reply407("Proxy-Authenticate: Stub token\r\n", closing));
    EXPECT_EQ(later.action, Action::kFail);
    EXPECT_EQ(later.line,
              "http proxy Stub handshake broken off: the proxy does not keep the connection open between its legs");
}

TEST(ProxyAuthExchangeTest, EveryEndNamesTheScheme) {
    struct Case {
        std::string reply;
        std::string line;
    };
    // A 407 is told apart by whether it still offers the scheme in use: if not, the message says
    // so. The last reply has no empty line and is 23 characters longer than the limit, so the
    // exchange must give up instead of collecting more.
    const std::vector<Case> cases{
        {Reply407("Proxy-Authenticate: Stub done\r\n"), "http proxy authenticate fail! Stub: the proxy refused the credentials"},
        {Reply407("Proxy-Authenticate: Basic realm=\"r\"\r\n"), "http proxy authenticate fail! Stub: the proxy no longer offers it"},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", "http proxy authenticate fail! Stub: 401 from the proxy"},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "http proxy refused CONNECT: HTTP/1.1 403 Forbidden"},
        {"HTTP/1.1 407 x\r\nX-Pad: " + std::string(ProxyAuthExchange::kHeaderLimit, 'p'),
         "http proxy Stub reply header block longer than 16384 bytes!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case needs its own exchange with the first leg already answered, because a failure
        // ends the dialogue.
        ProxyAuthExchange::Begun begun =
            ProxyAuthExchange::Begin(Reply407("Proxy-Authenticate: Stub\r\n"), kTarget, Chooser());
        ASSERT_TRUE(begun.exchange);
        const ProxyAuthExchange::Step step = Feed(*begun.exchange, c.reply);
        EXPECT_EQ(step.action, Action::kFail);
        EXPECT_EQ(step.line, c.line);
    }
}

TEST(ProxyAuthExchangeTest, LongHeadsWithinTheBoundAndAnswersUpToTheLimit) {
    ProxyAuthExchange::Begun begun = ProxyAuthExchange::Begin(Reply407("Proxy-Authenticate: Stub\r\n"), kTarget, Chooser());
    ASSERT_TRUE(begun.exchange);
    // A token of 12 KB, as Negotiate's can be, fits the bound.
    const std::string longChallenge = Reply407("Proxy-Authenticate: Stub " + std::string(12000, 'T') + "\r\n");
    // Counting starts at 1 because Begin has already given the first answer. With a limit of 4 the
    // loop adds three more, and the next challenge fails.
    unsigned answers = 1;
    ProxyAuthExchange::Step step;
    for (; answers < ProxyAuthExchange::kAnswerLimit; ++answers) {
        step = Feed(*begun.exchange, longChallenge);
        ASSERT_EQ(step.action, Action::kSendHere) << step.line;
    }
    // Together the four long replies far exceed the header limit, so reaching this message also
    // shows that the limit applies to each reply by itself.
    step = Feed(*begun.exchange, longChallenge);
    EXPECT_EQ(step.action, Action::kFail);
    EXPECT_EQ(step.line, "http proxy authenticate fail! Stub: still asked after 4 answers");
}

// The library's own table: a Digest challenge it cannot use hands on to the
// proxy's next Digest challenge, and Digest goes before Basic.
TEST(ProxyAuthExchangeTest, TheLibrarysChooserTakesTheDigestChallengeItCanAnswer) {
    const std::string reply = Reply407(
        "Proxy-Authenticate: Basic realm=\"r\"\r\n"
        "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-512-256\r\n"
        "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", algorithm=SHA-256\r\n",
        "Content-Length: 0\r\nConnection: close\r\n");
    // Without a chooser argument Begin uses the library's own table of schemes.
    ProxyAuthExchange::Begun begun = ProxyAuthExchange::Begin(reply, kTarget);
    ASSERT_EQ(begun.start, Start::kAnswered);
    EXPECT_STREQ(begun.exchange->SchemeName(), "Digest");
    // The SHA-512-256 challenge is recorded as a refusal although Digest itself succeeds, so the
    // log can tell why the first one was passed over.
    ASSERT_EQ(begun.refusals.size(), 1u);
    EXPECT_NE(begun.refusals[0].find("SHA-512-256"), std::string::npos);
    ASSERT_EQ(begun.step.action, Action::kSendOnNewConnection);
    const std::string request = begun.exchange->TakeRequestForNewConnection();
    // The comparison stops before the response value, since that depends on a random client nonce.
    // The nonce n2 proves that the second Digest challenge was answered.
    EXPECT_NE(request.find("\r\nProxy-Authorization: Digest username=\"alice\", realm=\"r\", nonce=\"n2\", "
                           "uri=\"127.0.0.1:4000\", algorithm=SHA-256, response=\""),
              std::string::npos)
        << request;
    // Two Digest challenges give one entry, and Basic stays first because the list follows the
    // proxy's order, not the strength.
    EXPECT_EQ(begun.offered, "Basic, Digest");
    // Without a password Digest cannot answer: the choice falls to Basic's flow.
    EXPECT_EQ(ProxyAuthExchange::Begin(reply, {"proxy.test", "127.0.0.1:4000", "alice", ""}).start, Start::kBasic);
}

}  // namespace
}  // namespace zel
