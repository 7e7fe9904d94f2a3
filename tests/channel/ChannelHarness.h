#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/FakeTunnelServer.h"
#include "support/RecordingLogger.h"
#include "zelclient.h"

namespace zeltest {

// Polls pred (bounded) until it holds.
bool Eventually(const std::function<bool()>& pred, int timeoutMs = 5000);

// A destination as a host builds it: sockaddr_in or sockaddr_in6 from text.
sockaddr_storage Destination(const std::string& ip, uint16_t port);
// Port of a sockaddr_in / sockaddr_in6 in host order; family of the record.
uint16_t StoragePort(const sockaddr_storage& address);
std::string StorageIP(const sockaddr_storage& address);

// The library set up and started with a fake tunnel server behind it, as a
// host would: logger, tunnel server address and "zelport". Torn down (and
// the configuration and time seam put back) after every test.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens (or reuses) the channel for ip:port; fails the test if refused.
    uint16_t OpenChannel(const std::string& ip, uint16_t port, ZELProxyChannelType type = ZELProxyChannelResumable);
    // The "proxy init channel(...) succ" line of a destination.
    static std::string SuccLine(uint16_t localPort, const std::string& ip, uint16_t port);

    RecordingLogger logger;
    std::unique_ptr<FakeTunnelServer> server;
};

}  // namespace zeltest
