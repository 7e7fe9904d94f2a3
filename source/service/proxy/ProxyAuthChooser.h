#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "service/proxy/ProxyAuthScheme.h"
#include "service/proxy/ProxyChallenge.h"

namespace zel {

// Picks the scheme that answers a proxy's 407: the strongest one offered
// that the library can answer with the credentials it has. The table holds
// one line per scheme, strongest first.
class ProxyAuthChooser {
public:
    struct Entry {
        const char* name;
        // Cheap (no network): whether the credentials at hand can answer.
        bool (*available)(const ProxyAuthTarget& target);
        // Null for Basic: the session answers it with the flow of old
        // (ConnectRequestText with credentials, on a new connection).
        std::unique_ptr<ProxyAuthScheme> (*make)(const ProxyAuthTarget& target);
    };
    struct Candidate {
        const Entry* entry;
        const ProxyChallenge* challenge;
    };

    // Negotiate, NTLM, Digest, Basic.
    static const ProxyAuthChooser& Library();
    // The chooser sessions use: the library's unless a test put its own in
    // place (UseForTest; null puts the library's back).
    static const ProxyAuthChooser& InUse();
    static void UseForTest(const ProxyAuthChooser* chooser);

    explicit ProxyAuthChooser(std::vector<Entry> entries);

    // The offered schemes the library knows and can answer, strongest first,
    // each with every challenge offered for it in the proxy's order.
    std::vector<Candidate> Candidates(const std::vector<ProxyChallenge>& offered,
                                      const ProxyAuthTarget& target) const;

private:
    std::vector<Entry> entries_;
};

}  // namespace zel
