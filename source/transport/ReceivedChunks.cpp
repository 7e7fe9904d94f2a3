/*
 * Keeps the per-thread mark that lets code called from a receive handler learn whether more chunks
 * of the same read follow.
 */
#include "transport/ReceivedChunks.h"

#include "transport/TransSock.h"

namespace zel {
namespace {

thread_local bool tMoreOfReadFollows = false;

}  // namespace

ReceivedChunks::ReceivedChunks(const PacketPtr* buffers, size_t count, const TransSock& sock)
    : buffers(buffers), count(count), sock(sock) {}

bool ReceivedChunks::MoreOfReadFollows() { return tMoreOfReadFollows; }

void ReceivedChunks::Mark(bool more) { tMoreOfReadFollows = more; }

// Defined here because the header only forward-declares TransSock.
int32_t ReceivedChunks::SocketStopped() const { return sock.stopped; }

}  // namespace zel
