#include "transport/TransSignal.h"

namespace zel {
namespace {

void DisconnectKept(boost::signals2::connection& kept) {
    if (kept.connected()) kept.disconnect();
}

}  // namespace

// The old slot goes before the new one is connected, so it never sees an
// event meant for its successor.
void TransSignal::ConnectReadSlot(const RecvSignalType::slot_type& slot) {
    DisconnectKept(recvConnection);
    recvConnection = RecvSignal.connect(slot);
}

void TransSignal::ConnectRecvSlot(const ChunkSlot& slot) {
    ConnectReadSlot([slot](const ReceivedChunks& chunks, const TransConnPtr& conn) {
        chunks.ForEach([&slot, &conn](const PacketPtr& chunk) { slot(chunk, conn); });
    });
}

void TransSignal::DisconnectRecvSlot() { DisconnectKept(recvConnection); }

void TransSignal::ConnectErrorSlot(const ErrorSignalType::slot_type& slot) {
    DisconnectKept(errorConnection);
    errorConnection = ErrorSignal.connect(slot);
}

void TransSignal::DisconnectErrorSlot() { DisconnectKept(errorConnection); }

void TransSignal::ConnectConnectSlot(const ConnectSignalType::slot_type& slot) { ConnectSignal.connect(slot); }

}  // namespace zel
