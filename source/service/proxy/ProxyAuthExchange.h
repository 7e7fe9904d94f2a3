#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/proxy/ProxyAuthChooser.h"
#include "service/proxy/ProxyAuthScheme.h"
#include "service/proxy/ProxyReplyHead.h"

namespace zel {

// One CONNECT exchange answered by a scheme other than Basic, free of
// sockets: it turns the proxy's replies into what the session does next.
//
//   session              exchange                      proxy
//   407 (first) -------> Begin: choose, Answer ------> (Basic: the flow of old)
//   <-- send here / on a new connection (CONNECT with Proxy-Authorization)
//   reply bytes -------> OnReply: drain the 407 body, read the head
//   <-- wait / send here / new connection / connected / fail "line"
//
// A connection-bound scheme (NTLM, Negotiate) sends its next leg on the
// same connection once the 407's body has been read to its end; a proxy
// that closes after its 407 gets the first leg on a new connection, and a
// later leg cannot be carried over, which ends the exchange.
class ProxyAuthExchange {
public:
    // Bounds: the header block of one reply, the 407 body read and thrown
    // away before the next leg, and the answers in one exchange (legs and
    // stale nonces together).
    static constexpr size_t kHeaderLimit = 16384;
    static constexpr uint64_t kDrainLimit = 65536;
    static constexpr unsigned kAnswerLimit = 4;

    struct Step {
        enum class Action { kWait, kSendHere, kSendOnNewConnection, kConnected, kFail };
        Action action = Action::kWait;
        // kSendHere: the CONNECT to send on the connection that is open.
        std::string request;
        // kFail: the line's text after the session tag.
        std::string line;
        // The head of a complete reply, as received, for the log.
        std::string reply;
    };
    enum class Start {
        kBasic,         // the choice fell to Basic, or nothing was offered: the flow of old
        kUnanswerable,  // the proxy offers only schemes the library cannot answer
        kAnswered,      // exchange holds the scheme, step what to do
    };
    struct Begun {
        Start start = Start::kBasic;
        std::unique_ptr<ProxyAuthExchange> exchange;
        Step step;
        // The schemes offered, as "NTLM, Bearer".
        std::string offered;
        // Why each stronger scheme tried did not answer (texts that name it).
        std::vector<std::string> refusals;
    };

    // From the first 407 of a connection: reply holds its bytes as received
    // (its head whole, maybe part of its body).
    static Begun Begin(std::string_view reply, const ProxyAuthTarget& target,
                       const ProxyAuthChooser& chooser = ProxyAuthChooser::Library());

    // Bytes the proxy sent while a reply to an answer is awaited.
    Step OnReply(const uint8_t* data, size_t size);
    // The CONNECT for a connection the session has just opened: the pending
    // answer, or "" when none is pending (a reconnect in the middle of the
    // handshake, which has to start over with a plain CONNECT).
    std::string TakeRequestForNewConnection();

    const char* SchemeName() const { return scheme_->Name(); }

private:
    ProxyAuthExchange(std::unique_ptr<ProxyAuthScheme> scheme, std::string connectTarget);

    Step Send(const ProxyReplyHead& head, size_t bodyBytesSeen, const std::string& authorization);
    Step OnHead(const ProxyReplyHead& head, size_t bodyBytesSeen);
    Step Fail(std::string line) const;

    std::unique_ptr<ProxyAuthScheme> scheme_;
    const std::string connectTarget_;
    std::string pending_;
    std::string reply_;
    uint64_t drain_ = 0;
    unsigned answers_ = 0;
};

}  // namespace zel
