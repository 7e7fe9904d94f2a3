/*
 * Carries a CONNECT through proxy authentication, as a state machine that does no input or output
 * itself. Begin reads the first reply, picks a scheme that can answer and creates the exchange;
 * OnReply then takes the bytes of later replies and returns the next step. Both paths meet in
 * Send, which decides whether the request goes out on this connection or a new one. For a new one
 * the request waits in pending_ until TakeRequestForNewConnection collects it.
 */
#include "service/proxy/ProxyAuthExchange.h"

#include <algorithm>

#include "service/proxy/ProxyMessages.h"

namespace zel {
namespace {

constexpr unsigned kConnected = 200;
constexpr unsigned kUnauthorized = 401;
constexpr unsigned kAuthRequired = 407;

std::string Offered(const std::vector<ProxyChallenge>& challenges) {
    std::string names;
    for (const ProxyChallenge& challenge : challenges) {
        // Searches only the elements before this one, which works because challenge refers into
        // the vector itself. Digest, Digest, Basic gives "Digest, Basic".
        const bool listed = std::any_of(challenges.data(), &challenge,
                                        [&](const ProxyChallenge& earlier) { return SameScheme(earlier.scheme, challenge.scheme); });
        if (listed) continue;
        names += names.empty() ? "" : ", ";
        names += challenge.scheme;
    }
    return names;
}

}  // namespace

ProxyAuthExchange::ProxyAuthExchange(std::unique_ptr<ProxyAuthScheme> scheme, std::string connectTarget)
    : scheme_(std::move(scheme)), connectTarget_(std::move(connectTarget)) {}

ProxyAuthExchange::Begun ProxyAuthExchange::Begin(std::string_view reply, const ProxyAuthTarget& target,
                                                  const ProxyAuthChooser& chooser) {
    Begun begun;
    const std::optional<ProxyReplyHead> head = ParseProxyReplyHead(reply);
    if (!head || head->challenges.empty()) return begun;
    begun.offered = Offered(head->challenges);
    for (const ProxyAuthChooser::Candidate& candidate : chooser.Candidates(head->challenges, target)) {
        // A null make ends the search without an exchange, so the caller has to handle that
        // scheme; refusals gathered so far stay in begun.
        if (!candidate.entry->make) return begun;
        std::unique_ptr<ProxyAuthScheme> scheme = candidate.entry->make(target);
        std::string authorization;
        std::string error;
        if (!scheme->Answer(candidate.challenge->params, authorization, error)) {
            // A scheme that cannot answer this challenge is not fatal: its reason is kept and the
            // next candidate gets its turn.
            begun.refusals.push_back(error);
            continue;
        }
        begun.exchange.reset(new ProxyAuthExchange(std::move(scheme), target.connectTarget));
        // Whatever follows the header block in reply is body that has already arrived, so Send
        // must not wait for it again.
        begun.step = begun.exchange->Send(*head, reply.size() - head->size, authorization);
        begun.start = Start::kAnswered;
        return begun;
    }
    begun.start = Start::kUnanswerable;
    return begun;
}

ProxyAuthExchange::Step ProxyAuthExchange::OnReply(const uint8_t* data, size_t size) {
    // The rest of the previous reply's body comes first and is skipped. With 100 bytes still to
    // drain, a chunk of 150 adds only its last 50 to reply_.
    const size_t drained = static_cast<size_t>(std::min<uint64_t>(drain_, size));
    drain_ -= drained;
    reply_.append(reinterpret_cast<const char*>(data) + drained, size - drained);
    const std::optional<ProxyReplyHead> head = ParseProxyReplyHead(reply_);
    if (!head || head->size > kHeaderLimit) {
        // An unfinished header block is kept for the next call until it outgrows the limit, which
        // bounds what a proxy can make us hold.
        if (reply_.size() <= kHeaderLimit) return {};
        reply_.clear();
        return Fail(std::string("http proxy ") + SchemeName() + " reply header block longer than " +
                    std::to_string(kHeaderLimit) + " bytes!");
    }
    Step step = OnHead(*head, reply_.size() - head->size);
    // The header block is copied into the step before reply_ is emptied for the next reply.
    step.reply = reply_.substr(0, head->size);
    reply_.clear();
    return step;
}

ProxyAuthExchange::Step ProxyAuthExchange::OnHead(const ProxyReplyHead& head, size_t bodyBytesSeen) {
    if (head.status == kConnected) {
        Step step;
        step.action = Step::Action::kConnected;
        return step;
    }
    if (head.status == kUnauthorized) return Fail(std::string("http proxy authenticate fail! ") + SchemeName() + ": 401 from the proxy");
    if (head.status != kAuthRequired) return Fail("http proxy refused CONNECT: " + head.statusLine);
    const ProxyChallenge* challenge = head.Challenge(SchemeName());
    if (challenge == nullptr)
        return Fail(std::string("http proxy authenticate fail! ") + SchemeName() + ": the proxy no longer offers it");
    // Counts the answer made in Begin as well, and stops a proxy that keeps replying 407 from
    // looping the exchange forever.
    if (answers_ >= kAnswerLimit)
        return Fail(std::string("http proxy authenticate fail! ") + SchemeName() + ": still asked after " +
                    std::to_string(kAnswerLimit) + " answers");
    std::string authorization;
    std::string error;
    if (!scheme_->Answer(challenge->params, authorization, error)) return Fail("http proxy authenticate fail! " + error);
    return Send(head, bodyBytesSeen, authorization);
}

ProxyAuthExchange::Step ProxyAuthExchange::Send(const ProxyReplyHead& head, size_t bodyBytesSeen,
                                                const std::string& authorization) {
    // Raised before the checks below, so answers_ is 1 during the first answer and above 1 on
    // later legs.
    ++answers_;
    Step step;
    const std::string request = AuthorizedConnectRequest(connectTarget_, authorization);
    if (scheme_->ConnectionBound() && head.Reusable(kDrainLimit)) {
        // The minimum keeps the unsigned subtraction from wrapping when more bytes than the body
        // have arrived. A Content-Length of 300 with 120 seen leaves 180 to drain.
        drain_ = *head.contentLength - std::min<uint64_t>(bodyBytesSeen, *head.contentLength);
        step.action = Step::Action::kSendHere;
        step.request = request;
        return step;
    }
    // A later leg answers a challenge that belongs to this connection.
    if (scheme_->ConnectionBound() && answers_ > 1)
        return Fail(std::string("http proxy ") + SchemeName() +
                    " handshake broken off: the proxy does not keep the connection open between its legs");
    // Reached by schemes not bound to a connection, and by the first answer of a bound one, which
    // can still move because its handshake is only starting.
    pending_ = request;
    step.action = Step::Action::kSendOnNewConnection;
    return step;
}

// The drain count and partial reply describe the old connection, and would swallow or corrupt the
// first reply on the new one. The swap empties pending_, so a second call returns an empty string.
std::string ProxyAuthExchange::TakeRequestForNewConnection() {
    drain_ = 0;
    reply_.clear();
    std::string request;
    request.swap(pending_);
    return request;
}

ProxyAuthExchange::Step ProxyAuthExchange::Fail(std::string line) const {
    Step step;
    step.action = Step::Action::kFail;
    step.line = std::move(line);
    return step;
}

}  // namespace zel
