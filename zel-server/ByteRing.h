#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel {
namespace server {

// The bytes of one relay direction, addressed by their position in the
// stream (counted over all connections):
//
//   start <= sent <= end
//   [start, sent): already written, kept for a resend (at most historyLimit)
//   [sent, end):   still to be written
//
// Storage grows on demand and is released when nothing is held, so an idle
// direction costs no buffer memory.
class ByteRing {
public:
    explicit ByteRing(size_t historyLimit) : historyLimit_(historyLimit) {}

    void SetHistoryLimit(size_t historyLimit) { historyLimit_ = historyLimit; }

    uint64_t Start() const { return start_; }
    uint64_t Sent() const { return sent_; }
    uint64_t End() const { return end_; }
    size_t Unsent() const { return static_cast<size_t>(end_ - sent_); }
    size_t Capacity() const { return storage_.size(); }

    // Bytes written straight through (only with nothing unsent): history only.
    void AppendSent(const uint8_t* data, size_t size);
    // Bytes still to be written, after everything held.
    void AppendUnsent(const uint8_t* data, size_t size);
    void MarkSent(size_t size);
    // Makes `position` the next byte to write; false when it lies outside
    // [start, end] (not held any more, or never read). A position past
    // `sent` is a peer that received bytes whose write completed only after
    // its connection had been given up.
    bool Rewind(uint64_t position);

    // The unsent bytes as at most two pieces, for one gathered write. The
    // memory behind them stays valid, even when the ring grows meanwhile,
    // until ReleaseBuffers: an asynchronous write may read it from another
    // thread at any time until it completes.
    std::array<boost::asio::const_buffer, 2> UnsentBuffers();
    // The write that took the buffers has completed.
    void ReleaseBuffers();

private:
    void Store(const uint8_t* data, size_t size);
    void Reserve(size_t held);
    void TrimHistory();
    void ReplaceStorage(std::vector<uint8_t> next);
    size_t Index(uint64_t position) const { return static_cast<size_t>((position - base_) % storage_.size()); }

    size_t historyLimit_;
    uint64_t start_ = 0;
    uint64_t sent_ = 0;
    uint64_t end_ = 0;
    // Stream position stored at storage_[0] (positions wrap modulo the size).
    uint64_t base_ = 0;
    std::vector<uint8_t> storage_;
    // Storage replaced while buffers were handed out, kept until released.
    bool lent_ = false;
    std::vector<std::vector<uint8_t>> retired_;
};

}  // namespace server
}  // namespace zel
