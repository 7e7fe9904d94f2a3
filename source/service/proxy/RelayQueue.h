#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/weak_ptr.hpp>

#include "buffer/QMPacketBuffer.h"
#include "log/RepeatedLine.h"

namespace zel {

class TcpServantSock;

// The two directions a session relays with non-blocking writes.
enum class RelayDir { kToServer, kToClient };

// How a block came to be written: at once or from the queue, whole or in part.
enum class WriteStage { kImmediateWhole, kImmediatePart, kQueuedPart, kQueuedWhole };

// What one relay direction asks of its session. The session answers for both
// directions; the queue logic itself exists once.
class RelaySink {
public:
    // The socket to write to now, or null while that side is not ready.
    virtual TcpServantSock* WritableSocket(RelayDir dir) = 0;
    // The first `bytes` of block were written; false when the session ended.
    // replay: the bytes had been written once before (a resend).
    virtual bool OnWritten(RelayDir dir, const PacketPtr& block, size_t bytes, WriteStage stage, bool replay) = 0;
    // The peer of dir closed (-9996); true when that ends the direction.
    virtual bool OnPeerClosed(RelayDir dir) = 0;
    // Whether a timer or readiness wake-up may pump now.
    virtual bool PumpAllowed(RelayDir dir) = 0;
    // The queue reached its limit; the session ends.
    virtual void OnQueueFull(RelayDir dir) = 0;
    // Pauses (true) or resumes reading the socket that feeds dir.
    virtual void HoldSource(RelayDir dir, bool hold) = 0;
    virtual boost::weak_ptr<RelaySink> WeakSink() = 0;

protected:
    ~RelaySink() = default;
};

// One relay direction: write at once while nothing waits, otherwise queue in
// order and drain from a 100 ms pump, also woken as soon as the socket
// becomes writable again.
//
// Blocks that arrive while more buffers of the same socket read follow are
// held (queued, flagged as written at once) and go out with the read's last
// block in one gathered write; queued blocks drain the same way. Every block
// keeps its own count, history entry and checks.
class RelayQueue {
public:
    static constexpr size_t kQueueWarn = 100;
    static constexpr size_t kQueueLimit = 5000;
    static constexpr uint32_t kPumpMs = 100;
    // The feeding socket stops reading while this many blocks wait (the two
    // reads already under way then stay below kQueueWarn) and resumes at
    // kSourceResume: a reader slower than its feed meets TCP flow control
    // instead of a queue growing to kQueueLimit, which ends the session.
    // A reader that takes nothing for kStallTicks pump periods in a row
    // counts as stopped: the feed is let go again, and the queue limit
    // applies as before.
    static constexpr size_t kSourceHold = 32;
    static constexpr unsigned kStallTicks = 5;
    static constexpr size_t kSourceResume = 8;

    // sizeLabel: names the queue in the line logged while it is long ("<label> size:%u").
    RelayQueue(boost::asio::io_service& io, RelaySink& sink, RelayDir dir, const char* sizeLabel);

    // 1 when the chunk was dealt with at once, 0 when it waits in the queue.
    int Push(const PacketPtr& chunk);
    // Puts blocks of a resend the socket did not take at once in front of
    // everything that waits; each must be a buffer of its own.
    void PushFrontReplay(const std::list<PacketPtr>& blocks);
    // Forgets the resend blocks still waiting (the connection was replaced).
    void DropReplay();
    // Writes queued blocks while the socket takes them.
    void Pump();
    // Writes what was held for the rest of a read now: before a control
    // message of that read is acted on.
    void FlushHeld();
    // Stops the pump for good and drops what waits.
    void Stop();
    // Stops the pump for good and hands over what waits, front first.
    std::list<PacketPtr> TakeQueued();

    bool Empty() const { return queue.empty(); }
    size_t Size() const { return queue.size(); }

private:
    int Enqueue(const PacketPtr& chunk);
    void Append(const PacketPtr& chunk, bool held);
    void ResumeSourceIfShort();
    void ResumeSource();
    void NoteProgress();
    int WriteAtOnce(TcpServantSock* socket, const PacketPtr& chunk);
    void Hold(const PacketPtr& chunk);
    void ReleaseHeld();
    // Gathered writes from the front while the socket takes everything;
    // false when the session or this direction ended.
    bool WriteQueued(TcpServantSock* socket, bool& progressed);
    // Hands the first `written` bytes of the queue to the sink.
    bool TakeWritten(size_t written);
    void Drain(bool woken);
    void Arm(TcpServantSock* socket, bool waitWritable);
    static void OnTimer(boost::weak_ptr<RelaySink> weak, RelayQueue* self, const boost::system::error_code& error);
    static void OnWritable(boost::weak_ptr<RelaySink> weak, RelayQueue* self, uint64_t generation,
                           const boost::system::error_code& error);
    static void OnHeldFlush(boost::weak_ptr<RelaySink> weak, RelayQueue* self);

    RelaySink& sink;
    const RelayDir dir;
    const char* const sizeLabel;
    RepeatedLine sizeLine;
    struct Entry {
        PacketPtr block;
        bool replay;
        bool held;
    };
    std::list<Entry> queue;
    // Held entries; all of them are in the queue, and while no other entry
    // waits, new blocks may be held behind them.
    size_t heldCount = 0;
    bool sourceHeld = false;
    // Some bytes were written since the last pump tick.
    bool progressedSinceTick = false;
    unsigned ticksWithoutProgress = 0;
    // kStallTicks periods went by without a byte written: no holding.
    bool stalled = false;
    boost::asio::deadline_timer timer;
    bool stopped = false;
    bool timerPending = false;
    // Readiness wait: at most one outstanding, on the socket it names.
    bool waitPending = false;
    const void* waitSocket = nullptr;
    uint64_t waitGeneration = 0;
};

}  // namespace zel
