#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/PeerProcess.h"
#include "support/RequiredPeer.h"
#include "support/ScopedEnvironment.h"

namespace zeltest {

// A Kerberos realm of MIT's tools in a temporary folder: its own krb5.conf
// and kdc.conf, a database made with kdb5_util, a user with a random
// password and one HTTP/<host> service per host with a random key in a
// keytab (kadmin.local), and krb5kdc in the foreground on a free 127.0.0.1
// port (TCP, no DNS), stopped by its pid when the object goes. Its
// configuration files are readable by other users (an acceptor that runs as
// one, such as squid's helper, with its own copy of the keytab); the keys,
// the database and the ticket cache are the test user's alone. While it
// lives the test process (and what it starts) sees KRB5_CONFIG, KRB5CCNAME
// (a private ticket cache, empty until Kinit), KRB5_KTNAME (the keytab, for
// an acceptor), KRB5RCACHETYPE none and GSS_MECH_CONFIG (an empty list of
// extra GSSAPI mechanisms, so SPNEGO means Kerberos alone); they are put
// back afterwards.
class KerberosRealm {
public:
    struct Config {
        std::string realm = "ZEL.TEST";
        std::string user = "zeluser";
        // Names the proxy is reached by: one HTTP/<host> principal each.
        std::vector<std::string> serviceHosts{"localhost"};
    };

    // The first of the realm's tools that is not installed; empty when all are.
    static std::string MissingTool();

    // Creates and starts it; throws std::runtime_error with the tools'
    // output otherwise.
    KerberosRealm();
    explicit KerberosRealm(const Config& config);
    ~KerberosRealm();
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;

    const std::string& Realm() const { return config_.realm; }
    const std::string& User() const { return config_.user; }
    std::string UserPrincipal() const { return config_.user + "@" + config_.realm; }
    const std::string& Password() const { return password_; }
    std::string ServicePrincipal(const std::string& host) const { return "HTTP/" + host + "@" + config_.realm; }
    std::string KeytabPath() const { return folder_ + "/http.keytab"; }
    std::string TicketCache() const { return "FILE:" + folder_ + "/ccache"; }
    std::string ConfigPath() const { return folder_ + "/krb5.conf"; }
    const std::string& Folder() const { return folder_; }
    std::string MechanismsPath() const { return folder_ + "/gss-mechanisms.conf"; }
    pid_t KdcPid() const { return kdc_ ? kdc_->Pid() : -1; }

    // kinit of the user into TicketCache(), the password on its standard
    // input; throws std::runtime_error with kinit's output when it fails.
    void Kinit();
    // The KDC's log and the tools' output, for failure messages.
    std::string Log() const;

private:
    void WriteConfig(uint16_t port);
    void CreateDatabase();
    bool StartKdc();
    void RunTool(const std::vector<std::string>& argv, const std::string& stdinPath = "/dev/null");

    Config config_;
    std::string folder_;
    std::string password_;
    ScopedEnvironment environment_;
    std::unique_ptr<PeerProcess> kdc_;
};

}  // namespace zeltest

#define ZEL_REQUIRE_KERBEROS_REALM()                                                              \
    do {                                                                                          \
        const std::string missing = ::zeltest::KerberosRealm::MissingTool();                      \
        if (!missing.empty())                                                                     \
            ZEL_SKIP_FOR_MISSING_PEER(missing + " is not installed (scripts/test installs krb5-kdc, " \
                                                "krb5-admin-server and krb5-user)");              \
    } while (0)
