#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeltest {

// Environment variables of the test process changed for a scope: each is
// put back as it was (or removed) when the object goes, latest change first.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void Set(const std::string& name, const std::string& value);
    void Unset(const std::string& name);

private:
    void Remember(const std::string& name);

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zeltest
