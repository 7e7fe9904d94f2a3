#include "service/proxy/ProxyAuthChooser.h"

#include "service/proxy/DigestAuth.h"
#include "service/proxy/NegotiateAuth.h"
#include "service/proxy/NtlmAuth.h"

namespace zel {
namespace {

template <typename Scheme>
std::unique_ptr<ProxyAuthScheme> Make(const ProxyAuthTarget& target) {
    return std::make_unique<Scheme>(target);
}

std::atomic<const ProxyAuthChooser*> testChooser{nullptr};

// The flow of old speaks for itself: a 407 without a user name ends with its own line.
bool BasicAvailable(const ProxyAuthTarget&) { return true; }

}  // namespace

const ProxyAuthChooser& ProxyAuthChooser::Library() {
    static const ProxyAuthChooser chooser({
        {"Negotiate", NegotiateAuth::Available, Make<NegotiateAuth>},
        {"NTLM", NtlmAuth::Available, Make<NtlmAuth>},
        {"Digest", DigestAuth::Available, Make<DigestAuth>},
        {"Basic", BasicAvailable, nullptr},
    });
    return chooser;
}

const ProxyAuthChooser& ProxyAuthChooser::InUse() {
    const ProxyAuthChooser* chooser = testChooser.load();
    return chooser ? *chooser : Library();
}

void ProxyAuthChooser::UseForTest(const ProxyAuthChooser* chooser) { testChooser.store(chooser); }

ProxyAuthChooser::ProxyAuthChooser(std::vector<Entry> entries) : entries_(std::move(entries)) {}

std::vector<ProxyAuthChooser::Candidate> ProxyAuthChooser::Candidates(const std::vector<ProxyChallenge>& offered,
                                                                      const ProxyAuthTarget& target) const {
    std::vector<Candidate> candidates;
    for (const Entry& entry : entries_) {
        if (!entry.available(target)) continue;
        // Every challenge of the scheme, in the proxy's order: a Digest
        // challenge with an algorithm it cannot use hands on to the next one.
        for (const ProxyChallenge& challenge : offered)
            if (SameScheme(challenge.scheme, entry.name)) candidates.push_back({&entry, &challenge});
    }
    return candidates;
}

}  // namespace zel
