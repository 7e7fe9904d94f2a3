// NegotiateAuth against Debian's squid with negotiate_kerberos_auth and a
// keytab of a local realm: the legs of the handshake on one connection,
// the user squid sees, and squid's refusal of a ticket it cannot take.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "KerberosRealm.h"
#include "RawProxyExchange.h"
#include "SquidProxy.h"
#include "service/proxy/NegotiateAuth.h"
#include "support/LoopbackClient.h"
#include "support/SocketFd.h"

namespace {

using zel::NegotiateAuth;
using zel::ProxyAuthTarget;
using zeltest::ConnectRequest;
using zeltest::KerberosRealm;
using zeltest::LoopbackClient;
using zeltest::ProxyReply;
using zeltest::ReadProxyReply;
using zeltest::SquidProxy;

constexpr const char kProxyHost[] = "localhost";
// A service of the realm that squid holds no key for.
constexpr const char kOtherHost[] = "other.zel.test";
constexpr int kReplyMs = 5000;
constexpr int kLogPollMs = 10;

class SquidNegotiateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZEL_REQUIRE_KERBEROS_REALM();
        ZEL_REQUIRE_SQUID();
        KerberosRealm::Config realm;
        realm.serviceHosts = {kProxyHost, kOtherHost};
        realm_ = std::make_unique<KerberosRealm>(realm);
        SquidProxy::Config squid;
        // squid's helper runs as squid's user and reads its own copy of the keytab.
        squid.files = {{"http.keytab", zeltest::ReadTextFile(realm_->KeytabPath())}};
        squid.fragment = "auth_param negotiate program " + SquidProxy::Helper("negotiate_kerberos_auth") +
                         " -k {dir}/http.keytab -s " + realm_->ServicePrincipal(kProxyHost) + "\n" +
                         "auth_param negotiate children 2\n" + "auth_param negotiate keep_alive on\n";
        squid_ = std::make_unique<SquidProxy>(squid);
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

struct CredentialCase {
    const char* name;
    bool kinit;     // the ticket cache, or the password
};

class SquidNegotiateCredentialTest : public SquidNegotiateTest,
                                     public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(SquidNegotiateCredentialTest, SecondLegOnTheSameConnectionOpensTheTunnelAsTheUser) {
    if (GetParam().kinit) realm_->Kinit();
    const std::string password = GetParam().kinit ? "" : realm_->Password();
    NegotiateAuth scheme(ProxyAuthTarget{kProxyHost, "", realm_->User(), password});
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

INSTANTIATE_TEST_SUITE_P(Credentials, SquidNegotiateCredentialTest,
                         ::testing::Values(CredentialCase{"TicketCache", true}, CredentialCase{"Password", false}),
                         [](const ::testing::TestParamInfo<CredentialCase>& info) { return info.param.name; });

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

}  // namespace
