/*
 * Relays blocks in one direction without blocking and in order. Push writes a chunk directly when
 * nothing waits, holds it while more of the same read follows, and otherwise queues it. What the
 * socket refuses is retried by Drain, which a timer, a writable wait or a posted flush calls. All
 * writes are reported to the sink, which can end the session from there, so a false answer makes
 * the callers stop at once. The handlers carry a bare pointer to the queue, so it must live as
 * long as its sink.
 */
#include "service/proxy/RelayQueue.h"

#include <array>

#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>

#include "log/Log.h"
#include "log/LogUtil.h"
#include "platform/TimeSeam.h"
#include "transport/TcpServantSock.h"

namespace zel {
namespace {

// SendSync's answer when the peer closed or reset the connection.
constexpr int kPeerClosed = -9996;

}  // namespace

RelayQueue::RelayQueue(boost::asio::io_service& io, RelaySink& sink, RelayDir dir, const char* sizeLabel)
    : sink(sink), dir(dir), sizeLabel(sizeLabel), sizeLine(kHostWarn, kLogWarn), timer(io) {}

int RelayQueue::Push(const PacketPtr& chunk) {
    TcpServantSock* socket = sink.WritableSocket(dir);
    // Unequal counts mean an ordinary block is waiting, and the chunk must go behind it to keep
    // the order. An empty queue passes as 0 and 0.
    if (socket == nullptr || queue.size() != heldCount) return Enqueue(chunk);
    if (TcpServantSock::MoreOfReadFollows()) {
        Hold(chunk);
        return 0;
    }
    if (heldCount == 0) return WriteAtOnce(socket, chunk);
    // The read's last block: out with those held before it.
    Hold(chunk);
    bool progressed = false;
    if (WriteQueued(socket, progressed) && !queue.empty()) Arm(socket, true);
    return 0;
}

int RelayQueue::WriteAtOnce(TcpServantSock* socket, const PacketPtr& chunk) {
    const size_t n = chunk->Size();
    const int written = socket->SendSync(chunk);
    if (written == kPeerClosed && sink.OnPeerClosed(dir)) return 1;
    if (written > 0) NoteProgress();
    // An empty chunk counts as written whole when the socket answers 0.
    if (written >= 0 && static_cast<size_t>(written) >= n) {
        sink.OnWritten(dir, chunk, n, WriteStage::kImmediateWhole, false);
        return 1;
    }
    if (written > 0) {
        // Reported before Consume, while the written bytes are still at the front of the block. If
        // 600 of 1000 bytes went out, the sink hears 600 and the other 400 are queued.
        if (!sink.OnWritten(dir, chunk, static_cast<size_t>(written), WriteStage::kImmediatePart, false)) return 1;
        chunk->Consume(static_cast<size_t>(written));
    }
    Append(chunk, false);
    Arm(socket, true);
    return 0;
}

void RelayQueue::Append(const PacketPtr& chunk, bool held) {
    queue.push_back({chunk, false, held});
    // While the queue stays at 32 or more, each further block calls HoldSource(true) again, so the
    // sink must accept repeats.
    if (!stalled && queue.size() >= kSourceHold) {
        sourceHeld = true;
        sink.HoldSource(dir, true);
    }
}

void RelayQueue::ResumeSourceIfShort() {
    // Holding starts at 32 blocks and ends at 8; the gap keeps the source from being switched with
    // every block.
    if (queue.size() <= kSourceResume) ResumeSource();
}

void RelayQueue::ResumeSource() {
    if (!sourceHeld) return;
    sourceHeld = false;
    sink.HoldSource(dir, false);
}

void RelayQueue::NoteProgress() {
    progressedSinceTick = true;
    stalled = false;
}

// Should the read's last block never reach this queue (the session ended,
// or the block was a control message), the loop flushes right after the
// read's handler.
void RelayQueue::Hold(const PacketPtr& chunk) {
    Append(chunk, true);
    // Only the first held block posts a flush; it covers those held after it.
    if (heldCount++ == 0) {
        boost::asio::post(timer.get_executor(), boost::bind(&RelayQueue::OnHeldFlush, sink.WeakSink(), this));
    }
}

void RelayQueue::ReleaseHeld() {
    if (heldCount == 0) return;
    // heldCount must equal the number of flagged entries, so both are cleared together. From then
    // on Push sees ordinary blocks and queues behind them.
    for (Entry& entry : queue) entry.held = false;
    heldCount = 0;
}

bool RelayQueue::WriteQueued(TcpServantSock* socket, bool& progressed) {
    std::array<PacketPtr, TcpServantSock::kMaxGather> blocks;
    while (socket != nullptr && !queue.empty()) {
        size_t count = 0;
        size_t total = 0;
        for (auto entry = queue.begin(); entry != queue.end() && count < blocks.size(); ++entry) {
            blocks[count++] = entry->block;
            total += entry->block->Size();
        }
        const int written = count == 1 ? socket->SendSync(blocks[0]) : socket->SendSyncGather(blocks.data(), count);
        // Drops the extra references now, or the array would keep blocks alive after they leave
        // the queue.
        for (size_t i = 0; i < count; ++i) blocks[i].reset();
        if (written == kPeerClosed && sink.OnPeerClosed(dir)) return false;
        // The socket took nothing, or the sink chose to go on after a peer close; the blocks stay
        // queued for a later try.
        if (written <= 0) break;
        progressed = true;
        NoteProgress();
        if (!TakeWritten(static_cast<size_t>(written))) return false;
        // A short write means the socket is full, so trying again at once would gain nothing.
        if (static_cast<size_t>(written) < total) break;
    }
    // What still waits is ordinary queue from here on.
    ReleaseHeld();
    return true;
}

// Spreads one byte count over the blocks it covers. With 400, 600 and 500 waiting and 700 written,
// the first is reported whole and removed, the second is reported with 300 and keeps its last 300,
// and the third is untouched.
bool RelayQueue::TakeWritten(size_t written) {
    while (written > 0 && !queue.empty()) {
        // A copy, so the block outlives the sink call even if that call stops the queue and clears
        // it.
        const Entry entry = queue.front();
        const size_t m = entry.block->Size();
        const size_t taken = written < m ? written : m;
        const WriteStage stage = taken == m ? (entry.held ? WriteStage::kImmediateWhole : WriteStage::kQueuedWhole)
                                            : (entry.held ? WriteStage::kImmediatePart : WriteStage::kQueuedPart);
        if (!sink.OnWritten(dir, entry.block, taken, stage, entry.replay)) return false;
        written -= taken;
        if (taken < m) {
            entry.block->Consume(taken);
            break;
        }
        if (entry.held) --heldCount;
        queue.pop_front();
    }
    ResumeSourceIfShort();
    return true;
}

int RelayQueue::Enqueue(const PacketPtr& chunk) {
    if (queue.size() >= kQueueWarn) {
        // Once per queued block while the queue is long: summarised.
        sizeLine.Write([label = sizeLabel, size = static_cast<unsigned>(queue.size())] {
            return FormatString("%s size:%u", label, size);
        });
        // At 5000 waiting blocks the chunk is not queued. This test sits inside the warning
        // branch, so kQueueLimit must not be below kQueueWarn.
        if (queue.size() >= kQueueLimit) {
            sink.OnQueueFull(dir);
            return 1;
        }
    }
    Append(chunk, false);
    return 0;
}

void RelayQueue::PushFrontReplay(const std::list<PacketPtr>& blocks) {
    // Walks backwards because each block goes to the very front: C, B, A pushed in turn leave A,
    // B, C. Nothing is armed here, so a Pump has to follow to get them moving.
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) queue.push_front({*block, true, false});
}

void RelayQueue::DropReplay() {
    queue.remove_if([](const Entry& entry) { return entry.replay; });
    ResumeSourceIfShort();
}

void RelayQueue::Pump() { Drain(false); }

void RelayQueue::FlushHeld() {
    if (heldCount > 0) Drain(false);
}

// A readiness wake-up that finds the socket still refusing does not wait for
// readiness again (a socket in error reports ready at once, forever); the
// next timer tick does.
void RelayQueue::Drain(bool woken) {
    TcpServantSock* socket = sink.WritableSocket(dir);
    bool progressed = false;
    if (!WriteQueued(socket, progressed)) return;
    // The timer is armed in either case; only the writable wait depends on the second argument.
    // With a null socket the timer alone brings the next try.
    if (!queue.empty()) Arm(socket, progressed || !woken);
}

void RelayQueue::Arm(TcpServantSock* socket, bool waitWritable) {
    if (stopped) return;
    if (!timerPending) {
        timerPending = true;
        timer.expires_from_now(TimeSeam::Duration(kPumpMs));
        timer.async_wait(boost::bind(&RelayQueue::OnTimer, sink.WeakSink(), this, boost::placeholders::_1));
    }
    if (!waitWritable || socket == nullptr) return;
    // A wait on another socket does not count: after a replacement a new wait starts under a new
    // generation number.
    if (waitPending && waitSocket == socket) return;
    waitPending = true;
    waitSocket = socket;
    socket->async_wait(boost::asio::ip::tcp::socket::wait_write,
                       boost::bind(&RelayQueue::OnWritable, sink.WeakSink(), this, ++waitGeneration,
                                   boost::placeholders::_1));
}

void RelayQueue::OnTimer(boost::weak_ptr<RelaySink> weak, RelayQueue* self, const boost::system::error_code& error) {
    boost::shared_ptr<RelaySink> owner = weak.lock();
    // Nothing of self may be touched before this, as the queue may be gone with its owner.
    if (!owner) return;
    self->timerPending = false;
    if (error || self->stopped || !owner->PumpAllowed(self->dir)) return;
    const bool idle = !self->progressedSinceTick && !self->queue.empty();
    self->ticksWithoutProgress = idle ? self->ticksWithoutProgress + 1 : 0;
    // Five idle ticks of 100 ms make about half a second. The source is then released however long
    // the queue is, and stalled keeps Append from holding it again until some bytes are written.
    if (self->ticksWithoutProgress >= kStallTicks) {
        self->stalled = true;
        self->ResumeSource();
    }
    // Reset before draining, so that what Drain writes now counts for the next tick.
    self->progressedSinceTick = false;
    self->Drain(false);
}

void RelayQueue::OnWritable(boost::weak_ptr<RelaySink> weak, RelayQueue* self, uint64_t generation,
                            const boost::system::error_code& error) {
    boost::shared_ptr<RelaySink> owner = weak.lock();
    if (!owner) return;
    // A late answer from an earlier wait, say number 1 while 2 is running, must not mark the
    // current one as finished.
    if (generation == self->waitGeneration) self->waitPending = false;
    if (error || self->stopped || !owner->PumpAllowed(self->dir)) return;
    self->Drain(true);
}

void RelayQueue::OnHeldFlush(boost::weak_ptr<RelaySink> weak, RelayQueue* self) {
    boost::shared_ptr<RelaySink> owner = weak.lock();
    if (!owner || self->heldCount == 0) return;
    if (self->stopped || !owner->PumpAllowed(self->dir)) {
        // The blocks keep their places but become ordinary ones, so later chunks line up behind
        // them.
        self->ReleaseHeld();
        return;
    }
    self->Drain(false);
}

void RelayQueue::Stop() {
    sizeLine.Flush();
    stopped = true;
    timer.cancel();
    queue.clear();
    heldCount = 0;
}

std::list<PacketPtr> RelayQueue::TakeQueued() {
    std::list<PacketPtr> blocks;
    // Collected before Stop, which clears the queue. A block written in part holds only its unsent
    // rest, and the replay and held marks are not passed on.
    for (const Entry& entry : queue) blocks.push_back(entry.block);
    Stop();
    return blocks;
}

}  // namespace zel
