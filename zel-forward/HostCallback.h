#pragma once

#include <string>
#include <utility>

#include "TrafficMeter.h"
#include "zelclient.h"

namespace zelforward {

// What the library asks of its host: the bind address, the token for
// first init messages, and the byte counts for the traffic line.
class HostCallback final : public ZELCQMClientCallback {
public:
    HostCallback(TrafficMeter& meter, std::string bindIp, std::string token)
        : meter_(meter), bindIp_(std::move(bindIp)), token_(std::move(token)) {}

    std::string GetLocalBindIP() override { return bindIp_; }
    void OnSendBytes(unsigned int bytes) override { meter_.AddSent(bytes); }
    void OnRecvBytes(unsigned int bytes) override { meter_.AddReceived(bytes); }
    std::string GetInitExtraData() override { return token_; }

private:
    TrafficMeter& meter_;
    const std::string bindIp_;
    const std::string token_;
};

}  // namespace zelforward
