#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelforward {

// One way of a joined pair: bytes from source to sink through a kernel pipe
// with splice(2), so they never enter user space; through a buffer instead
// when an end cannot splice (a terminal). Both ends are non-blocking.
//
// Pipe/buffer invariant: pending bytes are flushed to the sink before the
// source is read again, so a splice into the pipe always finds it empty
// and EAGAIN from it can only mean "source has nothing".
class RelayDirection {
public:
    enum class Progress {
        kBlocked,  // waits for the source to be readable or the sink writable
        kMore,     // budget used up with work left: call again soon
        kDone,     // source ended and everything reached the sink
        kFailed,   // an end failed; Error() says how
    };

    RelayDirection(int source, int sink);
    ~RelayDirection();
    RelayDirection(const RelayDirection&) = delete;
    RelayDirection& operator=(const RelayDirection&) = delete;

    bool Open(std::string& error);
    // Moves bytes until blocked, done, failed or about budget bytes moved.
    Progress Pump(size_t budget);

    int Source() const { return source_; }
    int Sink() const { return sink_; }
    bool Settled() const { return settled_; }
    const std::string& Error() const { return error_; }
    bool Splicing() const { return pipe_[0] >= 0; }
    // Bytes delivered to the sink so far.
    uint64_t Delivered() const { return delivered_; }

private:
    Progress PumpSplice(size_t budget);
    Progress PumpCopy(size_t budget);
    // The loop both modes share: write what waits, else take more. take()
    // and give() are the mode's read and write calls.
    template <typename Take, typename Give>
    Progress Move(size_t budget, Take take, Give give);
    Progress Fail(const char* stage);

    const int source_;
    const int sink_;
    int pipe_[2] = {-1, -1};
    size_t pending_ = 0;  // bytes in the pipe or buffer not yet at the sink
    size_t offset_ = 0;   // start of the pending bytes in the copy buffer
    uint64_t delivered_ = 0;
    std::vector<char> buffer_;
    bool sourceEnded_ = false;
    bool settled_ = false;  // done or failed, for good
    std::string error_;
};

}  // namespace zelforward
