// Negotiate against Debian's squid with negotiate_kerberos_auth and a
// keytab of a local realm. First the scheme alone on a raw connection: the
// legs of the handshake on one connection, the user squid sees, squid's
// refusal of a ticket it cannot take. Then sessions answered by the
// library's proxy flow: single sign-on from the ticket cache, or credentials
// from the record's password, carry a resumable transfer cut mid-stream;
// without usable credentials the session ends with lines that name the
// scheme and the reason.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "KerberosRealm.h"
#include "RawProxyExchange.h"
#include "SessionHarness.h"
#include "SquidProxy.h"
#include "platform/TimeSeam.h"
#include "service/proxy/NegotiateAuth.h"
#include "support/FakeTunnelServer.h"
#include "support/LoopbackClient.h"
#include "support/Payload.h"
#include "support/SecretRegistry.h"
#include "support/Sha256.h"
#include "support/SocketFd.h"

namespace sessiontest {
namespace {

using zel::NegotiateAuth;
using zel::ProxyAuthTarget;
using zeltest::ConnectRequest;
using zeltest::FakeTunnelServer;
using zeltest::KerberosRealm;
using zeltest::LoopbackClient;
using zeltest::ProxyReply;
using zeltest::ReadProxyReply;
using zeltest::Sha256;
using zeltest::SquidProxy;

// The name the proxy is reached by: the service is HTTP@localhost.
constexpr const char kProxyHost[] = "localhost";
// A service of the realm that squid holds no key for.
constexpr const char kOtherHost[] = "other.zel.test";
constexpr int kReplyMs = 5000;
constexpr int kLogPollMs = 10;
constexpr uint32_t kSpeed = 200;
constexpr int kEstablishMs = 10000;
constexpr int kTransferMs = 20000;
constexpr const char kWrongPassword[] = "Wrong-Kerberos-Passw0rd-3390";
// SPNEGO's tokens start with 0x60 0x82, which Base64 writes "YII".
constexpr const char kTokenShown[] = "Negotiate YII";

// squid asking for Negotiate, its helper checking tickets for
// HTTP/<proxyHost> with its own copy of the realm's keytab (it runs as
// squid's user).
SquidProxy::Config NegotiateSquid(const KerberosRealm& realm, const std::string& proxyHost) {
    SquidProxy::Config squid;
    squid.files = {{"http.keytab", zeltest::ReadTextFile(realm.KeytabPath())}};
    squid.fragment = "auth_param negotiate program " + SquidProxy::Helper("negotiate_kerberos_auth") +
                     " -k {dir}/http.keytab -s " + realm.ServicePrincipal(proxyHost) + "\n" +
                     "auth_param negotiate children 2\n" + "auth_param negotiate keep_alive on\n";
    return squid;
}

// How the host holds its Kerberos identity.
enum class Credentials { kTicketCache, kPassword, kNone, kWrongPassword };

struct CredentialCase {
    const char* name;
    Credentials credentials;
    // For the failures: the reason on the line that says the scheme was not answered.
    const char* reason;
};

std::string PrintName(const ::testing::TestParamInfo<CredentialCase>& info) { return info.param.name; }

// The record's user name and password for the case; a ticket in the cache first where it uses one.
void TakeCredentials(KerberosRealm& realm, Credentials credentials, std::string& user, std::string& password) {
    switch (credentials) {
        case Credentials::kTicketCache:
            realm.Kinit();
            break;
        case Credentials::kPassword:
            user = realm.User();
            password = realm.Password();
            break;
        case Credentials::kWrongPassword:
            user = realm.User();
            password = kWrongPassword;
            break;
        case Credentials::kNone:
            break;
    }
}

// Where the host holds a usable identity.
const CredentialCase kUsable[] = {{"TicketCache", Credentials::kTicketCache, ""},
                                  {"Password", Credentials::kPassword, ""}};

class SquidNegotiateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZEL_REQUIRE_KERBEROS_REALM();
        ZEL_REQUIRE_SQUID();
        KerberosRealm::Config realm;
        realm.serviceHosts = {kProxyHost, kOtherHost};
        realm_ = std::make_unique<KerberosRealm>(realm);
        squid_ = std::make_unique<SquidProxy>(NegotiateSquid(*realm_, kProxyHost));
        target_ = zeltest::ListenLoopback(zeltest::Family::IPv4);
    }

    std::string TargetText() const { return "127.0.0.1:" + std::to_string(zeltest::LocalPort(target_.Get())); }

    // Waits (bounded) for text in squid's access log.
    bool AccessLogged(const std::string& text) const {
        const int64_t deadline = zeltest::MonotonicMs() + kReplyMs;
        while (squid_->AccessLog().find(text) == std::string::npos) {
            if (zeltest::MonotonicMs() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(kLogPollMs));
        }
        return true;
    }

    // The first CONNECT, without credentials, and squid's 407 with its
    // Negotiate challenge; then the scheme's answer on the same connection,
    // and squid's reply to that.
    void TwoLegs(NegotiateAuth& scheme, LoopbackClient& client, ProxyReply& reply) {
        ASSERT_TRUE(client.Connect(squid_->Ip(), squid_->Port()));
        ASSERT_TRUE(client.WriteAll(ConnectRequest(TargetText())));
        ASSERT_TRUE(ReadProxyReply(client, reply)) << squid_->Log();
        ASSERT_EQ(reply.Status(), 407) << reply.head;
        const std::optional<std::string> challenge = reply.Challenge("Negotiate");
        ASSERT_TRUE(challenge) << reply.head;
        std::string authorization;
        std::string error;
        ASSERT_TRUE(scheme.Answer(*challenge, authorization, error)) << error;
        ASSERT_TRUE(client.WriteAll(ConnectRequest(TargetText(), authorization)));
        ASSERT_TRUE(ReadProxyReply(client, reply)) << squid_->Log();
    }

    std::unique_ptr<KerberosRealm> realm_;
    std::unique_ptr<SquidProxy> squid_;
    zeltest::SocketFd target_;
};

class SquidNegotiateCredentialTest : public SquidNegotiateTest,
                                     public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(SquidNegotiateCredentialTest, SecondLegOnTheSameConnectionOpensTheTunnelAsTheUser) {
    std::string user;
    std::string password;
    TakeCredentials(*realm_, GetParam().credentials, user, password);
    NegotiateAuth scheme(ProxyAuthTarget{kProxyHost, "", user, password});
    LoopbackClient client;
    ProxyReply reply;
    ASSERT_NO_FATAL_FAILURE(TwoLegs(scheme, client, reply));
    EXPECT_EQ(reply.Status(), 200) << reply.head << squid_->Log();

    // The tunnel carries bytes to the target.
    zeltest::SocketFd accepted(::accept(target_.Get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.Valid());
    ASSERT_TRUE(client.WriteAll("ping"));
    char bytes[4] = {};
    EXPECT_EQ(::recv(accepted.Get(), bytes, sizeof bytes, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(bytes, 4), "ping");
    client.Close();
    // squid logs the tunnel, with the user's principal, once it ends.
    EXPECT_TRUE(AccessLogged(" CONNECT " + TargetText() + " " + realm_->UserPrincipal() + " ")) << squid_->Log();
}

INSTANTIATE_TEST_SUITE_P(Credentials, SquidNegotiateCredentialTest, ::testing::ValuesIn(kUsable), PrintName);

// A ticket for a service squid holds no key for: squid asks again, and the
// scheme says the proxy refused the credentials instead of answering.
TEST_F(SquidNegotiateTest, TicketSquidCannotTakeIsRefused) {
    realm_->Kinit();
    NegotiateAuth scheme(ProxyAuthTarget{kOtherHost, "", "", ""});
    LoopbackClient client;
    ProxyReply reply;
    ASSERT_NO_FATAL_FAILURE(TwoLegs(scheme, client, reply));
    // squid 5.7 asks again with the bare scheme, on the same connection.
    EXPECT_EQ(reply.Status(), 407) << reply.head;
    EXPECT_EQ(reply.Challenge("Negotiate"), std::optional<std::string>("")) << reply.head;
    std::string authorization;
    std::string error;
    EXPECT_FALSE(scheme.Answer("", authorization, error));
    EXPECT_EQ(error, "Negotiate proxy authentication: the proxy refused the credentials for HTTP@" +
                         std::string(kOtherHost));
    EXPECT_EQ(squid_->AccessLog().find(realm_->UserPrincipal()), std::string::npos) << squid_->Log();
}

class SquidNegotiateSessionTest : public SessionTest, public ::testing::WithParamInterface<CredentialCase> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        ZEL_REQUIRE_KERBEROS_REALM();
        ZEL_REQUIRE_SQUID();
        // Reconnect waits, and loops were there any, pass within the test's run.
        zel::TimeSeam::SetSpeed(kSpeed);
        realm_ = std::make_unique<KerberosRealm>();
        squid_ = std::make_unique<SquidProxy>(NegotiateSquid(*realm_, kProxyHost));
    }

    boost::shared_ptr<zel::ZELProxySession> Start() {
        std::string user;
        std::string password;
        TakeCredentials(*realm_, GetParam().credentials, user, password);
        SetProxy(ZELNetworkProxyHttp, kProxyHost, squid_->Port(), user, password);
        return StartSession(ZELProxyChannelResumable, server.Ip(), server.Port());
    }
    std::string Tag(const boost::shared_ptr<zel::ZELProxySession>& session) const {
        return "session(127.0.0.1:" + std::to_string(session->ClientPort()) + ") ";
    }
    // Tunnels to the server opened for the realm's user.
    size_t TunnelsLogged() const {
        return squid_->TunnelsLogged(server.Ip() + ":" + std::to_string(server.Port()), realm_->UserPrincipal());
    }

    FakeTunnelServer server;
    std::unique_ptr<KerberosRealm> realm_;
    std::unique_ptr<SquidProxy> squid_;
};

class SquidNegotiateTransferTest : public SquidNegotiateSessionTest {};

// The tunnel connection set up through squid is cut mid-stream; the session
// sets it up again, with a new handshake on the new connection, and the
// resume makes both streams whole.
TEST_P(SquidNegotiateTransferTest, CutResumableTransferComesBackWholeThroughTheProxy) {
    constexpr size_t kBytes = 256u << 10;
    const uint64_t seed = zeltest::Payload::SeedForTest();
    const std::string up = zeltest::Payload(seed).Bytes(kBytes);
    FakeTunnelServer::Fault cut;
    cut.connection = 0;
    cut.afterReceived = kBytes / 3;  // what arrives beyond it is lost in flight
    server.AddFault(cut);
    auto session = Start();
    ASSERT_TRUE(RunUntil([&] { return session->RelayEnabled(); }, kEstablishMs))
        << logger.Transcript() << squid_->Log();
    EXPECT_TRUE(logger.Contains(Tag(session) + "http proxy Negotiate authenticate on the same connection."))
        << logger.Transcript();

    const Echo echo = EchoThrough(up, kTransferMs);
    ASSERT_TRUE(echo.whole) << "seed " << seed << ": " << logger.Transcript() << squid_->Log();
    EXPECT_EQ(Sha256::Of(server.Received(0)), Sha256::Of(up)) << "seed " << seed;
    EXPECT_EQ(Sha256::Of(echo.echoed), Sha256::Of(up)) << "seed " << seed;
    EXPECT_EQ(session->ReconnectCount(), 1u);
    EXPECT_EQ(server.ConnectionCount(), 2u);
    EXPECT_EQ(logger.Count(Tag(session) + "http proxy Negotiate authenticate succ."), 2u) << logger.Transcript();
    EXPECT_GE(logger.CountContaining(Tag(session) + "resend "), 1u) << logger.Transcript();
    // squid let the realm's user through for the cut tunnel (logged once it ended).
    EXPECT_TRUE(server.WaitUntil([&] { return TunnelsLogged() >= 1; }, kReplyMs)) << squid_->Log();
    EXPECT_FALSE(logger.Contains(kTokenShown)) << logger.Transcript();
    zeltest::SecretRegistry::ExpectNoneIn(squid_->Log(), "squid's logs");
}

INSTANTIATE_TEST_SUITE_P(Credentials, SquidNegotiateTransferTest, ::testing::ValuesIn(kUsable), PrintName);

class SquidNegotiateFailureTest : public SquidNegotiateSessionTest {};

// squid offers Negotiate alone: without credentials to start from the
// session says why the scheme was not answered and ends, once, before
// anything reaches the server.
TEST_P(SquidNegotiateFailureTest, SessionEndsOnceNamingTheSchemeAndTheReason) {
    auto session = Start();
    ASSERT_TRUE(RunUntil([&] { return Removed(); }, kEstablishMs)) << logger.Transcript() << squid_->Log();
    EXPECT_TRUE(session->Finished());
    RunFor(300);  // a minute of virtual time: no further attempt
    EXPECT_EQ(logger.CountContaining(Tag(session) + "http proxy scheme not answered: Negotiate proxy authentication: " +
                                     GetParam().reason),
              1u)
        << logger.Transcript();
    EXPECT_EQ(logger.Count(Tag(session) +
                           "http proxy offers only Negotiate, which the library cannot answer with the credentials "
                           "it has!"),
              1u)
        << logger.Transcript();
    EXPECT_EQ(logger.CountContaining("tcp connect http proxy"), 1u) << logger.Transcript();
    EXPECT_EQ(server.ConnectionCount(), 0u);
    EXPECT_EQ(owner->removals, 1);
    EXPECT_FALSE(logger.Contains(kWrongPassword)) << logger.Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, SquidNegotiateFailureTest,
    ::testing::Values(CredentialCase{"NoTicketCache", Credentials::kNone,
                                     "no ticket cache or credentials of the host user"},
                      CredentialCase{"WrongPassword", Credentials::kWrongPassword,
                                     "cannot acquire credentials for \"zeluser\" with its password"}),
    PrintName);

}  // namespace
}  // namespace sessiontest
