#include "support/ClosedPort.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zeltest {

ClosedPort::ClosedPort() {
    sockaddr_storage address;
    const socklen_t length = MakeAddress(LoopbackText(Family::IPv4), 0, address);
    socket_ = SocketFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_.Valid() || ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        throw std::runtime_error(std::string("closed port: ") + std::strerror(errno));
    port_ = LocalPort(socket_.Get());
}

}  // namespace zeltest
