/*
 * Relays bytes one way, from a source socket to a sink socket, with ring_ holding what is unsent
 * and a history of what was sent for a rewind. Kick drives it: it writes if anything is unsent and
 * otherwise reads. Deliver tries to write a chunk straight through and queues the rest, and
 * OnWrite drains the queue and kicks again. Nothing is read while bytes wait, so a slow sink slows
 * the source. Owner callbacks may swap the sockets, which the generation counters detect.
 */
#include "RelayPipe.h"

#include <boost/asio/post.hpp>
#include <vector>

#include "platform/Platform.h"

namespace zel {
namespace server {
namespace {

// Reads of one burst before other connections get their turn.
constexpr int kBurstReads = 16;

// One buffer per thread serves all its pipes, since Burst hands its bytes on before it returns.
uint8_t* BurstBuffer() {
    thread_local std::vector<uint8_t> buffer(RelayPipe::kBurstReadSize);
    return buffer.data();
}

}  // namespace

RelayPipe::RelayPipe(Owner& owner, std::weak_ptr<void> life, size_t historyLimit)
    : owner_(owner), life_(std::move(life)), ring_(historyLimit) {}

void RelayPipe::SetSource(boost::asio::ip::tcp::socket* source) {
    // Makes the handler of a read still pending on the old socket stale, so it cannot clear
    // reading_ for the new one. A null source counts as ended. Reading starts with the next Kick,
    // not here.
    ++sourceGeneration_;
    source_ = source;
    reading_ = false;
    sourceEnded_ = source == nullptr;
}

void RelayPipe::SetSink(boost::asio::ip::tcp::socket* sink) {
    // As with the source, a write pending on the old sink becomes stale. The unacknowledged count
    // belonged to that socket, so it starts again at zero.
    ++sinkGeneration_;
    sink_ = sink;
    writing_ = false;
    unacknowledged_ = 0;
    Publish();
}

bool RelayPipe::RewindTo(uint64_t position) {
    const bool held = ring_.Rewind(position);
    Publish();
    return held;
}

void RelayPipe::Publish() {
    // The first figure is the sent history still held: Start at 100 and Sent at 150 give 50.
    // Called after each change to the ring, or the published figures would lag.
    held_.Publish(static_cast<size_t>(ring_.Sent() - ring_.Start()), ring_.Unsent(), unacknowledged_);
}

void RelayPipe::Inject(const uint8_t* data, size_t size) {
    if (size > 0) Deliver(data, size);
}

void RelayPipe::Kick() {
    // Unsent bytes go before new ones to keep the order. If a write is in flight or there is no
    // sink, nothing starts here; OnWrite or a later Kick carries on.
    if (ring_.Unsent() > 0) {
        if (sink_ && !writing_) StartWrite();
        return;
    }
    StartRead();
}

bool RelayPipe::CanRead() const {
    // Requiring an empty queue is what bounds the memory: a new read starts only when the last
    // chunk has gone out. Without a sink, reading goes on only if the bytes may count as sent.
    return source_ && !sourceEnded_ && !reading_ && !yielding_ && !writing_ && ring_.Unsent() == 0 &&
           (sink_ || dropWithoutSink_);
}

void RelayPipe::StartRead() {
    if (!CanRead()) return;
    reading_ = true;
    source_->async_read_some(boost::asio::buffer(firstRead_),
                             [life = life_, this, generation = sourceGeneration_](
                                 const boost::system::error_code& error, size_t size) {
                                 // The lock must come before any use of this, which is valid only
                                 // while life_ can still be locked.
                                 const auto hold = life.lock();
                                 if (hold) OnRead(generation, error, size);
                             });
}

void RelayPipe::OnRead(unsigned generation, const boost::system::error_code& error, size_t size) {
    if (generation != sourceGeneration_) return;
    reading_ = false;
    if (error) {
        EndSource(error);
        return;
    }
    if (!Deliver(firstRead_.data(), size)) return;
    // A full first read suggests more is waiting, so it is worth reading on at once. After a short
    // one, or a burst that stopped early, Kick writes what is left or waits for the next data.
    if (size == firstRead_.size() && Burst()) {
        Yield();
        return;
    }
    Kick();
}

bool RelayPipe::Burst() {
    uint8_t* buffer = BurstBuffer();
    for (int i = 0; i < kBurstReads; ++i) {
        // Asked again each round, because a partial write in Deliver leaves unsent bytes and the
        // next read must then wait.
        if (!CanRead()) return false;
        boost::system::error_code error;
        const size_t size = source_->read_some(boost::asio::buffer(buffer, kBurstReadSize), error);
        // Counts on the source being in non-blocking mode; otherwise an empty socket would hold up
        // the whole loop here.
        if (error == boost::asio::error::would_block) return false;
        if (error) {
            EndSource(error);
            return false;
        }
        if (!Deliver(buffer, size) || size < kBurstReadSize) return false;
    }
    return true;
}

// Lets the loop serve other connections before this source is read again.
void RelayPipe::Yield() {
    // Keeps a Kick from elsewhere from starting a read before the posted turn comes.
    yielding_ = true;
    boost::asio::post(source_->get_executor(), [life = life_, this] {
        const auto hold = life.lock();
        if (!hold) return;
        yielding_ = false;
        Kick();
    });
}

bool RelayPipe::Deliver(const uint8_t* data, size_t size) {
    // Noted before the callbacks, since OnChunk or OnRelayed may replace the source; the caller
    // must then stop reading for the old one.
    const unsigned generation = sourceGeneration_;
    if (!owner_.OnChunk(*this, data, size) || generation != sourceGeneration_) return false;
    if (!sink_) {
        // With no sink the bytes either go into the history as if sent, or queue until a sink is
        // set.
        if (dropWithoutSink_) {
            ring_.AppendSent(data, size);
        } else {
            ring_.AppendUnsent(data, size);
        }
        Publish();
        owner_.OnRelayed(*this, size);
        return true;
    }
    size_t written = 0;
    boost::system::error_code error;
    // Writing past a queue or a write in flight would put bytes out of order. If 600 of 1000 bytes
    // are taken, 600 go into the history and 400 are queued for the next Kick.
    if (!writing_ && ring_.Unsent() == 0) {
        written = sink_->write_some(boost::asio::buffer(data, size), error);
        if (error == boost::asio::error::would_block) error.clear();
    }
    // Only a write straight through counts as sent: with a write in flight
    // (a read completing behind a resume's resend) the bytes queue behind it.
    if (written > 0) {
        // The limit is raised before the append, which under the old one could push out bytes not
        // yet acknowledged.
        FollowUnacknowledged();
        ring_.AppendSent(data, written);
    }
    // Done before a sink error is reported, so the bytes that did not go out are in the ring when
    // the owner reacts.
    ring_.AppendUnsent(data + written, size - written);
    Publish();
    owner_.OnRelayed(*this, size);
    if (error) {
        owner_.OnSinkError(*this, error);
        return false;
    }
    return generation == sourceGeneration_;
}

void RelayPipe::StartWrite() {
    writing_ = true;
    sink_->async_write_some(ring_.UnsentBuffers(),
                            [life = life_, this, generation = sinkGeneration_](
                                const boost::system::error_code& error, size_t size) {
                                const auto hold = life.lock();
                                if (hold) OnWrite(generation, error, size);
                            });
}

void RelayPipe::OnWrite(unsigned generation, const boost::system::error_code& error, size_t size) {
    if (generation != sinkGeneration_) return;
    writing_ = false;
    ring_.ReleaseBuffers();
    if (error) {
        owner_.OnSinkError(*this, error);
        return;
    }
    FollowUnacknowledged();
    // async_write_some may take only part, so just size bytes move on and the rest is written
    // again below.
    ring_.MarkSent(size);
    Publish();
    if (ring_.Unsent() > 0) {
        StartWrite();
        return;
    }
    owner_.OnDrained(*this);
    // OnDrained may have set another sink, and then this handler no longer speaks for the pipe.
    if (generation == sinkGeneration_) Kick();
}

// From here on the history limit is beyond plus the sink's unacknowledged bytes: 4096 and 1000
// give 5096. Until the first measurement it is beyond alone.
void RelayPipe::KeepUnacknowledged(size_t beyond) {
    followUnacknowledged_ = true;
    historyBeyond_ = beyond;
    ring_.SetHistoryLimit(beyond);
}

// The unacknowledged count only falls between writes, so the limit set
// right after one covers it until the next.
void RelayPipe::FollowUnacknowledged() {
    size_t unacked = 0;
    // If the platform cannot tell the count, the last count and limit stay.
    if (!followUnacknowledged_ || !sink_ || !platform::UnacknowledgedBytes(sink_->native_handle(), unacked)) return;
    unacknowledged_ = unacked;
    ring_.SetHistoryLimit(historyBeyond_ + unacked);
}

void RelayPipe::EndSource(const boost::system::error_code& error) {
    // Set before the callback, so a Kick from within it cannot start another read.
    sourceEnded_ = true;
    owner_.OnSourceEnd(*this, error);
}

}  // namespace server
}  // namespace zel
