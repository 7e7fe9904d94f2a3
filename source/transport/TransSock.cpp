/*
 * Defaults for a socket without a peer: it reports connected, and Send drops the buffer unsent.
 */
#include "transport/TransSock.h"

namespace zel {

int TransSock::IsConnected() { return 1; }

std::string TransSock::RemoteIP() { return std::string(); }

unsigned short TransSock::RemotePort() { return 0; }

void TransSock::Send(PacketPtr) {}

int TransSock::SetOptions(int) { return 1; }

void TransSock::Start(int) {}

}  // namespace zel
