/*
 * Reserves a port by binding a socket to it without listening, and throws if that fails.
 */
#include "support/ClosedPort.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zeltest {

ClosedPort::ClosedPort(const std::string& ip) {
    sockaddr_storage address;
    // Port 0 lets the kernel pick a free port, which LocalPort reads back after the bind.
    const socklen_t length = MakeAddress(ip, 0, address);
    if (length == 0) throw std::runtime_error("closed port: no address: " + ip);
    socket_ = SocketFd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_.Valid() || ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        throw std::runtime_error(std::string("closed port: ") + std::strerror(errno));
    port_ = LocalPort(socket_.Get());
}

}  // namespace zeltest
