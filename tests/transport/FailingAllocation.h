#pragma once

namespace zeltest {

// Makes the next allocation through operator new on this thread throw
// std::bad_alloc, for as long as the object lives (the test program replaces
// the global operator new for this). Keep the armed stretch to the one call
// under test: whatever allocates first fails.
class FailNextAllocation {
public:
    FailNextAllocation();
    ~FailNextAllocation();
    FailNextAllocation(const FailNextAllocation&) = delete;
    FailNextAllocation& operator=(const FailNextAllocation&) = delete;

    // Whether an allocation was failed while armed.
    bool Failed() const;
};

}  // namespace zeltest
