#pragma once

#include <memory>
#include <string>

#include "service/proxy/ProxyAuthChooser.h"
#include "service/proxy/ProxyAuthScheme.h"

namespace zeltest {

// A scheme of several legs on one connection, for tests of the flow around
// the schemes: answers "Stub leg<n>" to every challenge, "Stub " and 6000
// letters to the challenge "long", and refuses the challenge "done".
class StubProxyScheme : public zel::ProxyAuthScheme {
public:
    static constexpr size_t kLongTokenBytes = 6000;

    const char* Name() const override { return "Stub"; }
    bool ConnectionBound() const override { return true; }
    bool Answer(const std::string& challenge, std::string& authorization, std::string& error) override;

private:
    int legs_ = 0;
};

// A stronger scheme that never answers ("Refuser").
class RefusingProxyScheme : public zel::ProxyAuthScheme {
public:
    const char* Name() const override { return "Refuser"; }
    bool ConnectionBound() const override { return false; }
    bool Answer(const std::string& challenge, std::string& authorization, std::string& error) override;
};

// Strongest first: "Unavailable" (never available), "Refuser", "Stub", then
// Basic by the flow of old.
const zel::ProxyAuthChooser& StubChooser();

// Puts StubChooser in the library's place for as long as it lives.
class ScopedStubChooser {
public:
    ScopedStubChooser() { zel::ProxyAuthChooser::UseForTest(&StubChooser()); }
    ~ScopedStubChooser() { zel::ProxyAuthChooser::UseForTest(nullptr); }
    ScopedStubChooser(const ScopedStubChooser&) = delete;
    ScopedStubChooser& operator=(const ScopedStubChooser&) = delete;
};

}  // namespace zeltest
