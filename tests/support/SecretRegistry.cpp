/*
 * Keeps one process-wide list of secrets behind a mutex and searches texts for them. The list
 * starts with the proxy password and only grows. Failures found in a text are reported after the
 * lock is released, from the copies FoundIn returns.
 */
#include "support/SecretRegistry.h"

#include <mutex>

#include <gtest/gtest.h>

namespace zeltest {
namespace {

std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers must hold RegistryMutex() while they use the returned reference. Being a local static,
// the list is built on first use, whatever the order of static initialisation.
std::vector<std::string>& Registered() {
    static std::vector<std::string> secrets{kTestProxyPassword};
    return secrets;
}

}  // namespace

void SecretRegistry::Register(const std::string& secret) {
    if (secret.size() < kMinLength) {
        ADD_FAILURE() << "a test secret of " << secret.size() << " characters cannot be told from log text";
        return;
    }
    std::lock_guard<std::mutex> lock(RegistryMutex());
    std::vector<std::string>& secrets = Registered();
    // A duplicate is dropped, so one leak is not reported twice.
    for (const std::string& known : secrets) {
        if (known == secret) return;
    }
    secrets.push_back(secret);
}

std::vector<std::string> SecretRegistry::FoundIn(const std::string& text) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    std::vector<std::string> found;
    for (const std::string& secret : Registered()) {
        if (text.find(secret) != std::string::npos) found.push_back(secret);
    }
    return found;
}

void SecretRegistry::ExpectNoneIn(const std::string& text, const std::string& where) {
    for (const std::string& secret : FoundIn(text)) {
        ADD_FAILURE() << where << " shows the registered secret \"" << secret << "\"";
    }
}

}  // namespace zeltest
