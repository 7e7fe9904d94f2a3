/*
 * Keeps a window of a byte stream in circular storage, with positions that only grow and are
 * turned into indexes by their distance from a base. Appending extends the end, a completed write
 * moves the sent mark, and a rewind moves that mark back so that kept bytes are written again.
 * Trimming follows the sent mark and frees the storage once nothing is held.
 */
#include "ByteRing.h"

#include <algorithm>
#include <cstring>

namespace zel {
namespace server {
namespace {

constexpr size_t kMinCapacity = 4096;
// Room beyond the history for the unsent bytes of one read burst, so a ring
// at its full history does not double past what it can ever hold.
constexpr size_t kUnsentSlack = 72 * 1024;

}  // namespace

void ByteRing::AppendSent(const uint8_t* data, size_t size) {
    // Without history the bytes need no storage and only the positions advance. Any unsent bytes
    // would be skipped here, hence the precondition.
    if (historyLimit_ == 0) {
        end_ += size;
        sent_ = start_ = end_;
        return;
    }
    Store(data, size);
    sent_ = end_;
    TrimHistory();
}

void ByteRing::AppendUnsent(const uint8_t* data, size_t size) { Store(data, size); }

void ByteRing::MarkSent(size_t size) {
    sent_ += std::min<uint64_t>(size, Unsent());
    TrimHistory();
}

bool ByteRing::Rewind(uint64_t position) {
    if (position < start_ || position > end_) return false;
    sent_ = position;
    return true;
}

std::array<boost::asio::const_buffer, 2> ByteRing::UnsentBuffers() {
    lent_ = true;
    std::array<boost::asio::const_buffer, 2> pieces;
    const size_t unsent = Unsent();
    // Must come before Index, which would divide by zero while the storage is empty.
    if (unsent == 0) return pieces;
    const size_t first = Index(sent_);
    // With 4096 bytes of storage, sent at index 4000 and 200 unsent, the pieces are 96 bytes at
    // the end and 104 from the start.
    const size_t firstSize = std::min(unsent, storage_.size() - first);
    pieces[0] = boost::asio::buffer(storage_.data() + first, firstSize);
    pieces[1] = boost::asio::buffer(storage_.data(), unsent - firstSize);
    return pieces;
}

void ByteRing::Store(const uint8_t* data, size_t size) {
    if (size == 0) return;
    Reserve(static_cast<size_t>(end_ - start_) + size);
    size_t at = Index(end_);
    const size_t firstSize = std::min(size, storage_.size() - at);
    std::memcpy(storage_.data() + at, data, firstSize);
    std::memcpy(storage_.data(), data + firstSize, size - firstSize);
    end_ += size;
}

// Grows the storage to hold `held` bytes, laying them out from index 0.
void ByteRing::Reserve(size_t held) {
    if (held <= storage_.size()) return;
    const size_t doubled = std::max(kMinCapacity, storage_.size() * 2);
    // With a 64 KiB history limit, 128 KiB of storage grows to 136 KiB instead of 256 KiB, unless
    // more than that must be held.
    const size_t capacity = std::max(held, std::min(doubled, historyLimit_ + kUnsentSlack));
    std::vector<uint8_t> grown(capacity);
    const size_t count = static_cast<size_t>(end_ - start_);
    if (count > 0) {
        const size_t first = Index(start_);
        const size_t firstSize = std::min(count, storage_.size() - first);
        std::memcpy(grown.data(), storage_.data() + first, firstSize);
        std::memcpy(grown.data() + firstSize, storage_.data(), count - firstSize);
    }
    ReplaceStorage(std::move(grown));
    base_ = start_;
}

void ByteRing::ReleaseBuffers() {
    lent_ = false;
    retired_.clear();
}

void ByteRing::ReplaceStorage(std::vector<uint8_t> next) {
    storage_.swap(next);
    // Moving a vector keeps its heap block, so pointers lent to a pending write stay valid.
    if (lent_ && !next.empty()) retired_.push_back(std::move(next));
}

void ByteRing::TrimHistory() {
    if (sent_ - start_ > historyLimit_) start_ = sent_ - historyLimit_;
    if (start_ == end_ && !storage_.empty()) {
        ReplaceStorage(std::vector<uint8_t>());
        base_ = start_;
    }
}

}  // namespace server
}  // namespace zel
