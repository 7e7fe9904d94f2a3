#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/PeerProcess.h"
#include "support/RequiredPeer.h"

namespace zeltest {

// Debian's squid, started in the foreground (-N) on a free 127.0.0.1 port
// from a configuration of the test's own, in a temporary folder that holds
// its configuration, logs, pid file and the files the test gives it
// (password files, keytabs). No cache, CONNECT to any port, no DNS beyond
// loopback. Stopped by its pid (SIGTERM, SIGKILL after a bound) when the
// object goes. Tests install nothing: without the program they skip
// (ZEL_REQUIRE_SQUID).
//
// Run as root, squid and its helpers drop to the "proxy" user: the folder
// and the files are then handed to that user.
class SquidProxy {
public:
    struct Config {
        // Lines placed before the access rules: auth_param lines, acl lines.
        // "{dir}" becomes the folder's path.
        std::string fragment;
        // Files written into the folder before the start: name, content.
        std::vector<std::pair<std::string, std::string>> files;
        // Only users the helpers accept may CONNECT (acl proxy_auth
        // REQUIRED); false: every loopback client may, without credentials.
        bool requireAuth = true;
        // Extra "NAME=value" settings for squid's environment (KRB5_KTNAME...).
        std::vector<std::string> env;
    };

    // Path of the program, empty when it is not installed.
    static std::string Binary();
    static bool Available() { return !Binary().empty(); }
    // Path of one of its authentication helpers (basic_ncsa_auth...).
    static std::string Helper(const std::string& name);
    // A line of the password file basic_ncsa_auth reads ("user:MD5-crypt\n").
    static std::string HtpasswdLine(const std::string& user, const std::string& password);

    // Starts it and waits (bounded) until it logs that its listener is open;
    // throws std::runtime_error otherwise.
    explicit SquidProxy(const Config& config);
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    std::string Ip() const { return "127.0.0.1"; }
    uint16_t Port() const { return port_; }
    pid_t Pid() const { return process_ ? process_->Pid() : -1; }
    bool Running();
    const std::string& Folder() const { return folder_; }
    // Its cache log, access log and output, for failure messages.
    std::string Log() const;
    // Its access log alone: one line per finished request.
    std::string AccessLog() const;
    // Finished tunnels to target ("host:port") that squid let user through
    // with, as its access log writes the user.
    size_t TunnelsLogged(const std::string& target, const std::string& user) const;

private:
    bool Start(const Config& config);
    void Stop();
    void WriteOwned(const std::string& name, const std::string& content, unsigned mode) const;

    std::string folder_;
    uint16_t port_ = 0;
    // The user squid runs as when started by root; -1: this process's own.
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    std::unique_ptr<PeerProcess> process_;
};

}  // namespace zeltest

#define ZEL_REQUIRE_SQUID()                                                                                 \
    do {                                                                                                    \
        if (!::zeltest::SquidProxy::Available())                                                            \
            ZEL_SKIP_FOR_MISSING_PEER("squid is not installed (scripts/test installs the Debian package)"); \
    } while (0)
