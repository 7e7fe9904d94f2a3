#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/SocketFd.h"
#include "support/WakePipe.h"

namespace zeltest {

// An HTTP CONNECT proxy on loopback, on its own thread, scripted per test.
// Every request header block (up to "\r\n\r\n") is recorded; the n-th
// request gets the n-th scripted reply (then the default one). A reply that
// tunnels relays bytes both ways between the client and the target: the one
// set with SetTarget, else the host:port of the request line (an unbracketed
// IPv6 text is split at its last colon).
class FakeHttpProxy {
public:
    struct Reply {
        std::string text;
        // > 0: write the first splitAt bytes, wait pauseMs, then the rest.
        size_t splitAt = 0;
        int pauseMs = 0;
        bool tunnel = false;
        // Close the connection once the reply is written (when not tunnelling).
        bool closeAfter = true;
        // ... with a reset instead of an EOF.
        bool resetAfter = false;
        // Reflects the request: kRequestMark in text becomes the request
        // header block as it arrived, credentials and all.
        static constexpr const char* kRequestMark = "{request}";

        // "HTTP/1.1 200 Connection established\r\n\r\n", then tunnel.
        static Reply Established();
        // "HTTP/1.1 407 Proxy Authentication Required" with Proxy-Authenticate, then close.
        static Reply AuthRequired();
        // "HTTP/1.1 <code> <reason>" with Content-Length: 0, then close.
        static Reply Status(int code, const std::string& reason);
        // Exact bytes.
        static Reply Raw(const std::string& text, bool tunnel, bool closeAfter);
        // No answer: the connection is reset as soon as the request is in.
        static Reply ResetAtOnce();
        Reply SplitAt(size_t at, int pauseMs) const;
    };

    FakeHttpProxy();
    explicit FakeHttpProxy(Family family);
    ~FakeHttpProxy();
    FakeHttpProxy(const FakeHttpProxy&) = delete;
    FakeHttpProxy& operator=(const FakeHttpProxy&) = delete;

    std::string Ip() const;
    uint16_t Port() const { return port_; }

    // --- script
    void SetTarget(const std::string& ip, uint16_t port);
    void SetReplies(std::vector<Reply> replies);
    void SetDefaultReply(const Reply& reply);
    // The default reply then behaves like a proxy with Basic authentication:
    // no credentials 407, wrong ones 401 (as tinyproxy does), right ones 200 + tunnel.
    void RequireCredentials(const std::string& user, const std::string& password);

    // --- records
    std::vector<std::string> Requests() const;
    size_t RequestCount() const;
    size_t ConnectionCount() const;
    // The connection (counted from 0 in accept order) that carried the
    // request: legs of a connection-bound scheme share one. SIZE_MAX when
    // there is no such request.
    size_t RequestConnection(size_t request) const;
    // Connections whose client end has closed (EOF or reset).
    size_t ClientClosedCount() const;
    // Value of the request's Proxy-Authorization header ("Basic ..."), empty when absent.
    std::string ProxyAuthorization(size_t request) const;
    uint64_t BytesToTarget() const;
    std::vector<std::string> Errors() const;

    // --- waits (bounded)
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000) const;

private:
    struct Connection;

    void Loop();
    void Wake() const;
    void PollOnce();
    void AcceptAll();
    void ReadClient(Connection& conn);
    void Answer(Connection& conn, const std::string& request);
    Reply ChooseReply(const std::string& request);
    void StartTunnel(Connection& conn, const std::string& request);
    void ServeTarget(Connection& conn);
    void FlushClient(Connection& conn);
    void RunTimers();

    Family family_;
    SocketFd listener_;
    uint16_t port_ = 0;
    WakePipe wake_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::string targetIp_;
    uint16_t targetPort_ = 0;
    std::vector<Reply> replies_;
    Reply defaultReply_ = Reply::Established();
    std::optional<std::string> expectedCredentials_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::string> requests_;
    std::vector<size_t> requestConnections_;
    std::vector<std::string> errors_;
    uint64_t toTarget_ = 0;
    std::thread thread_;
};

// Base64 (RFC 4648, standard alphabet) decoding of the credentials after
// "Basic "; empty when the value is not Basic or not valid Base64.
std::string DecodeBasicCredentials(const std::string& authorization);

}  // namespace zeltest
