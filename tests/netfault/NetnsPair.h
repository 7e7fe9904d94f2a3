#pragma once

#include <string>
#include <vector>

namespace zeltest {

// Two network namespaces of this test run joined by one veth pair, with
// addresses of their own (nothing on the host changes):
//
//   [server side] 10.213.0.1 <== veth ==> 10.213.0.2 [client side]
//
// Taking the server side's end down drops every packet without a word to
// the client side (its end only loses carrier: no route goes, no error
// comes back), as a NAT that forgot the connection or a pulled cable does.
// Both namespaces, and with them the link, are removed when the object
// goes; namespaces left by an earlier run that was killed are removed when
// the next one starts.
class NetnsPair {
public:
    static constexpr const char* kServerIp = "10.213.0.1";
    static constexpr const char* kClientIp = "10.213.0.2";

    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // False, with the reason, where the machine does not allow namespaces.
    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }
    // Not ready because iproute2's ip is not installed.
    bool IpMissing() const { return ip_.empty(); }

    const std::string& ServerSide() const { return serverNs_; }
    const std::string& ClientSide() const { return clientNs_; }
    // The link as the server side's end makes it.
    bool SetLink(bool up);
    // The TCP sockets of both sides with their kernel state (ss -tino), for
    // a failure's report.
    std::string Sockets();

    // Runs the calling thread (and what it starts: threads, processes,
    // sockets) in a namespace while it lives.
    class Scope {
    public:
        explicit Scope(const std::string& ns);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        bool Entered() const { return entered_; }

    private:
        int original_ = -1;
        bool entered_ = false;
    };

private:
    bool Ip(const std::vector<std::string>& args, std::string* output = nullptr);

    std::string ip_;
    bool ready_ = false;
    std::string why_;
    std::string serverNs_;
    std::string clientNs_;
    std::string serverIf_;
    std::vector<std::string> created_;
};

}  // namespace zeltest
