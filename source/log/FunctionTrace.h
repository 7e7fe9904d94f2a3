#pragma once

namespace zel {

// Entry/exit trace: "%s in" (and the detail, if any) on construction,
// "%s out" on every way out of the scope. The name is kept cut to 255.
class FunctionTrace {
public:
    FunctionTrace(const char* name, const char* detail);
    ~FunctionTrace();

    FunctionTrace(const FunctionTrace&) = delete;
    FunctionTrace& operator=(const FunctionTrace&) = delete;

private:
    static constexpr unsigned kNameSize = 256;
    char name_[kNameSize];
};

}  // namespace zel
