#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/SocketFd.h"

namespace zeltest {

// A SOCKS5 (RFC 1928/1929) and SOCKS4/4a proxy on 127.0.0.1, on its own
// thread, scripted per test. It serves one connection at a time: reads the
// client's messages, records the request, answers from the script (the n-th
// connection the n-th answer, then the default one: granted), and after a
// grant relays bytes both ways to the requested target (a name is resolved
// here, as a proxy would) until either end closes.
class FakeSocksProxy {
public:
    struct Answer {
        // SOCKS5 method reply; -1: 0x02 when credentials are required, else 0x00.
        int method = -1;
        // SOCKS5 REP (0x00 granted) or, for a SOCKS4 request, CD (0x5A granted).
        int code = 0x00;
        // > 0: the final reply is written in two parts, this many bytes first.
        size_t splitAt = 0;

        static Answer Granted() { return Answer(); }
        static Answer Code(int code) {
            Answer answer;
            answer.code = code;
            return answer;
        }
    };

    // What one connection asked for.
    struct Request {
        int version = 0;  // 5 or 4
        int atyp = 0;     // SOCKS5: 1, 3 or 4; SOCKS4: 1, or 3 for a 4a name
        std::string host;  // the address as text, or the name as sent
        uint16_t port = 0;
        std::vector<uint8_t> methods;  // SOCKS5 greeting
        std::string user;              // RFC 1929 user name or SOCKS4 user id
        std::string password;
        std::string raw;  // every byte the client sent before the tunnel
    };

    FakeSocksProxy();
    ~FakeSocksProxy();
    FakeSocksProxy(const FakeSocksProxy&) = delete;
    FakeSocksProxy& operator=(const FakeSocksProxy&) = delete;

    std::string Ip() const { return "127.0.0.1"; }
    uint16_t Port() const { return port_; }

    // --- script
    void SetAnswers(std::vector<Answer> answers);
    // SOCKS5 then wants method 0x02 and these; wrong ones get status 1.
    void RequireCredentials(const std::string& user, const std::string& password);

    // --- records
    std::vector<Request> Requests() const;
    size_t ConnectionCount() const;
    std::vector<std::string> Errors() const;
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000) const;

private:
    void Loop();
    void Serve(SocketFd client);
    bool Socks5(int fd, Request& request, const Answer& answer, bool& granted);
    bool Socks4(int fd, Request& request, const Answer& answer, bool& granted);
    bool ReadExact(int fd, size_t n, std::string& out, Request& request);
    bool ReadUntilNul(int fd, std::string& out, Request& request);
    bool WriteReply(int fd, const std::string& reply, size_t splitAt);
    void Relay(SocketFd& client, const Request& request);
    void Error(const std::string& what);

    SocketFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Answer> answers_;
    std::string user_;
    std::string password_;
    bool credentials_ = false;
    size_t connections_ = 0;
    std::vector<Request> requests_;
    std::vector<std::string> errors_;
    std::thread thread_;
};

}  // namespace zeltest
