#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ByteRing.h"
#include "HeldBytes.h"

namespace zel {
namespace server {

// One direction of a session: bytes read from `source` go to `sink`.
//
// Reading starts with an asynchronous read into a small buffer of the pipe
// (all an idle direction holds); when that fills, the pipe goes on with
// non-blocking reads into a 64 KB per-thread buffer until the source runs
// dry or a burst budget is spent. Each chunk is written straight to the sink
// with a non-blocking write; whatever the sink does not take waits in the
// ring and is written with one gathered asynchronous write, and no more is
// read until it has gone (backpressure). The ring also keeps the history of
// a direction that can be resent.
class RelayPipe {
public:
    class Owner {
    public:
        // A chunk as it was read; false when the owner took it as a control
        // message (it is then not relayed).
        virtual bool OnChunk(RelayPipe& pipe, const uint8_t* data, size_t size) = 0;
        virtual void OnRelayed(RelayPipe& pipe, size_t size) = 0;
        virtual void OnSourceEnd(RelayPipe& pipe, const boost::system::error_code& error) = 0;
        virtual void OnSinkError(RelayPipe& pipe, const boost::system::error_code& error) = 0;
        // Everything read so far has been written.
        virtual void OnDrained(RelayPipe& pipe) = 0;

    protected:
        ~Owner() = default;
    };

    static constexpr size_t kFirstReadSize = 2048;
    static constexpr size_t kBurstReadSize = 64 * 1024;

    // life: a weak reference to the object that owns the pipe; every handler
    // returns at once when it has gone.
    RelayPipe(Owner& owner, std::weak_ptr<void> life, size_t historyLimit);

    // Sockets are the owner's; a change makes the pipe ignore what the old
    // one still completes.
    void SetSource(boost::asio::ip::tcp::socket* source);
    void SetSink(boost::asio::ip::tcp::socket* sink);
    // From now on the history keeps `beyond` bytes on top of what the sink's
    // kernel holds unacknowledged after each write (all of it is lost when
    // the connection drops).
    void KeepUnacknowledged(size_t beyond);
    // Without a sink, read input is dropped instead of waiting for one.
    void DropWithoutSink() { dropWithoutSink_ = true; }
    // Next write starts at this stream position; false when not held or
    // never read.
    bool RewindTo(uint64_t position);
    // From now on what the pipe holds shows in the stats' gauges.
    void CountIn(ServerStats& stats) {
        held_.CountIn(stats);
        Publish();
    }
    // Bytes that arrived with the message before the relay, as if read.
    void Inject(const uint8_t* data, size_t size);
    // Writes what waits, or reads when nothing does.
    void Kick();

    uint64_t Received() const { return ring_.End(); }
    uint64_t Written() const { return ring_.Sent(); }
    uint64_t HistoryStart() const { return ring_.Start(); }
    size_t Unsent() const { return ring_.Unsent(); }

private:
    void StartRead();
    void OnRead(unsigned generation, const boost::system::error_code& error, size_t size);
    // true when the budget ran out with input still flowing.
    bool Burst();
    // false when reading must stop (control message, source or sink gone).
    bool Deliver(const uint8_t* data, size_t size);
    void StartWrite();
    void OnWrite(unsigned generation, const boost::system::error_code& error, size_t size);
    void EndSource(const boost::system::error_code& error);
    // Before a write is recorded: the history limit for the sink's kernel now.
    void FollowUnacknowledged();
    void Yield();
    bool CanRead() const;
    void Publish();

    Owner& owner_;
    std::weak_ptr<void> life_;
    boost::asio::ip::tcp::socket* source_ = nullptr;
    boost::asio::ip::tcp::socket* sink_ = nullptr;
    unsigned sourceGeneration_ = 0;
    unsigned sinkGeneration_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool yielding_ = false;
    bool sourceEnded_ = false;
    bool dropWithoutSink_ = false;
    bool followUnacknowledged_ = false;
    size_t historyBeyond_ = 0;
    size_t unacknowledged_ = 0;  // at the sink's last write
    ByteRing ring_;
    HeldBytes held_;
    std::array<uint8_t, kFirstReadSize> firstRead_;
};

}  // namespace server
}  // namespace zel
