#include "service/proxy/RelayQueue.h"

#include <boost/bind/bind.hpp>

#include "log/Log.h"
#include "platform/TimeSeam.h"
#include "transport/TcpServantSock.h"

namespace zel {
namespace {

// SendSync's answer when the peer closed or reset the connection.
constexpr int kPeerClosed = -9996;

}  // namespace

RelayQueue::RelayQueue(boost::asio::io_service& io, RelaySink& sink, RelayDir dir, const char* sizeFormat)
    : sink(sink), dir(dir), sizeFormat(sizeFormat), timer(io) {}

int RelayQueue::Push(const PacketPtr& chunk) {
    TcpServantSock* socket = sink.WritableSocket(dir);
    if (!queue.empty() || socket == nullptr) return Enqueue(chunk);

    const size_t n = chunk->Size();
    const int written = socket->SendSync(chunk);
    if (written == kPeerClosed && sink.OnPeerClosed(dir)) return 1;
    if (written >= 0 && static_cast<size_t>(written) >= n) {
        sink.OnWritten(dir, chunk, n, WriteStage::kImmediateWhole, false);
        return 1;
    }
    if (written > 0) {
        if (!sink.OnWritten(dir, chunk, static_cast<size_t>(written), WriteStage::kImmediatePart, false)) return 1;
        chunk->Consume(static_cast<size_t>(written));
    }
    queue.push_back({chunk, false});
    Arm(socket, true);
    return 0;
}

int RelayQueue::Enqueue(const PacketPtr& chunk) {
    if (queue.size() >= kQueueWarn) {
        ZEL_WARN(sizeFormat, static_cast<unsigned>(queue.size()));
        if (queue.size() >= kQueueLimit) {
            sink.OnQueueFull(dir);
            return 1;
        }
    }
    queue.push_back({chunk, false});
    return 0;
}

void RelayQueue::PushFrontReplay(const std::list<PacketPtr>& blocks) {
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) queue.push_front({*block, true});
}

void RelayQueue::DropReplay() {
    queue.remove_if([](const Entry& entry) { return entry.replay; });
}

void RelayQueue::Pump() { Drain(false); }

// A readiness wake-up that finds the socket still refusing does not wait for
// readiness again (a socket in error reports ready at once, forever); the
// next timer tick does.
void RelayQueue::Drain(bool woken) {
    TcpServantSock* socket = sink.WritableSocket(dir);
    bool progressed = false;
    while (socket != nullptr && !queue.empty()) {
        const Entry entry = queue.front();
        const PacketPtr& front = entry.block;
        const size_t m = front->Size();
        const int written = socket->SendSync(front);
        if (written == kPeerClosed && sink.OnPeerClosed(dir)) return;
        if (written <= 0) break;
        progressed = true;
        if (static_cast<size_t>(written) >= m) {
            if (!sink.OnWritten(dir, front, m, WriteStage::kQueuedWhole, entry.replay)) return;
            queue.pop_front();
            continue;
        }
        if (!sink.OnWritten(dir, front, static_cast<size_t>(written), WriteStage::kQueuedPart, entry.replay)) return;
        front->Consume(static_cast<size_t>(written));
        break;
    }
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
    if (waitPending && waitSocket == socket) return;
    waitPending = true;
    waitSocket = socket;
    socket->async_wait(boost::asio::ip::tcp::socket::wait_write,
                       boost::bind(&RelayQueue::OnWritable, sink.WeakSink(), this, ++waitGeneration,
                                   boost::placeholders::_1));
}

void RelayQueue::OnTimer(boost::weak_ptr<RelaySink> weak, RelayQueue* self, const boost::system::error_code& error) {
    boost::shared_ptr<RelaySink> owner = weak.lock();
    if (!owner) return;
    self->timerPending = false;
    if (error || self->stopped || !owner->PumpAllowed(self->dir)) return;
    self->Drain(false);
}

void RelayQueue::OnWritable(boost::weak_ptr<RelaySink> weak, RelayQueue* self, uint64_t generation,
                            const boost::system::error_code& error) {
    boost::shared_ptr<RelaySink> owner = weak.lock();
    if (!owner) return;
    if (generation == self->waitGeneration) self->waitPending = false;
    if (error || self->stopped || !owner->PumpAllowed(self->dir)) return;
    self->Drain(true);
}

void RelayQueue::Stop() {
    stopped = true;
    timer.cancel();
    queue.clear();
}

std::list<PacketPtr> RelayQueue::TakeQueued() {
    std::list<PacketPtr> blocks;
    for (const Entry& entry : queue) blocks.push_back(entry.block);
    Stop();
    return blocks;
}

}  // namespace zel
