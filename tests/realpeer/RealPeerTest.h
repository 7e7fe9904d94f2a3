#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace zeltest {

// Runs the real programs on loopback: zel-server, zel-forward, Debian's
// curl, python3's http.server, tinyproxy, an Ice peer. Every process is
// stopped by its pid in TearDown, newest first; every log is checked for
// registered secrets (SecretRegistry) and the logs of a failed test are
// printed.
class RealPeerTest : public ::testing::Test {
protected:
    // The destination address: 127.0.0.1 would be reached directly by the
    // library, so destinations live on another loopback address.
    static constexpr const char* kDestinationIp = "127.0.0.2";

    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    void WriteFile(const std::string& name, const std::string& content, unsigned mode = 0600) const;

    // zel-server's fault injection: drop the tunnel connection once after
    // this many relayed bytes.
    static std::vector<std::string> DropAfter(uint64_t bytes);
    // zel-server on 127.0.0.1 with extra options; returns its port.
    uint16_t StartServer(const std::vector<std::string>& options, const std::string& log = "server.log");
    // python3 -m http.server serving folder on 127.0.0.2; returns its port.
    uint16_t StartHttpServer(const std::string& folder);
    // zel-forward with the given options after --server; waits for its
    // "listening on" line and returns that port (0 when it never came).
    uint16_t StartForward(uint16_t serverPort, const std::vector<std::string>& options,
                          const std::string& log = "forward.log", const std::vector<std::string>& env = {});
    PeerProcess& Spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                        const std::vector<std::string>& env = {});
    // Skips the test when curl is missing; otherwise makes the folder "www"
    // for the destination to serve. Callers return when IsSkipped() or
    // HasFatalFailure() (a missing peer fails where peers are required).
    void UseCurlAndServedFolder();
    // Runs curl for url into file; returns the process.
    PeerProcess& StartCurl(uint16_t port, const std::string& urlPath, const std::string& outName);

    // Text of a file in the folder; count of lines that contain fragment.
    std::string Read(const std::string& name) const;
    size_t CountLines(const std::string& name, const std::string& fragment) const;
    bool WaitForText(const std::string& name, const std::string& fragment, int timeoutMs) const;
    std::string FileSha256(const std::string& name) const;

    // The port process names in log right after marker, waiting up to
    // timeoutMs; 0 when it ended or never named one.
    uint16_t AnnouncedPort(PeerProcess& process, const std::string& log, const std::string& marker,
                           int timeoutMs) const;
    static bool HavePythonIce();

    std::string folder_;
    std::vector<std::unique_ptr<PeerProcess>> processes_;
    std::vector<std::string> logs_;
};

}  // namespace zeltest
