/*
 * Authentication schemes with scripted answers, and the chooser that lists them with an
 * availability test and a factory each.
 */
#include "support/StubProxyScheme.h"

namespace zeltest {
namespace {

template <typename Scheme>
std::unique_ptr<zel::ProxyAuthScheme> Make(const zel::ProxyAuthTarget&) {
    return std::make_unique<Scheme>();
}
bool Always(const zel::ProxyAuthTarget&) { return true; }
bool Never(const zel::ProxyAuthTarget&) { return false; }

}  // namespace

bool StubProxyScheme::Answer(const std::string& challenge, std::string& authorization, std::string& error) {
    if (challenge == "done") {
        error = "Stub: the proxy refused the credentials";
        return false;
    }
    // Counted before the text is built, so the first answer is "Stub leg1". A "long" challenge
    // counts too: an ordinary one after it, as third challenge, gets "Stub leg3".
    ++legs_;
    authorization = challenge == "long" ? "Stub " + std::string(kLongTokenBytes, 'L') : "Stub leg" + std::to_string(legs_);
    return true;
}

bool RefusingProxyScheme::Answer(const std::string&, std::string&, std::string& error) {
    error = "Refuser: no credentials for it";
    return false;
}

const zel::ProxyAuthChooser& StubChooser() {
    // Static, so the address ScopedStubChooser hands to the library stays valid between tests.
    // Basic is the one entry without a factory.
    static const zel::ProxyAuthChooser chooser({
        {"Unavailable", Never, Make<StubProxyScheme>},
        {"Refuser", Always, Make<RefusingProxyScheme>},
        {"Stub", Always, Make<StubProxyScheme>},
        {"Basic", Always, nullptr},
    });
    return chooser;
}

}  // namespace zeltest
