#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "log/QMException.h"

namespace zel {

// Transport type of every TCP socket.
constexpr int kTransTypeTcp = 1;

// Codes carried by ErrorSignal (the QMException code).
constexpr int kTransErrConnect = -10000;
constexpr int kTransErrSend = -9999;
constexpr int kTransErrReceive = -9998;
constexpr int kTransErrAccept = -9997;
constexpr int kTransErrPeerGone = -9996;
constexpr int kTransErrSendIncomplete = -9000;

// The peer is gone: end-of-stream, connection reset or connection aborted.
bool IsPeerGone(const boost::system::error_code& error);
// The errors a non-blocking send reports without a log line: would-block,
// try-again, interrupted.
bool IsSendRetryable(const boost::system::error_code& error);
// The code of a failed send or receive: kTransErrPeerGone, else otherCode.
int FailureCode(const boost::system::error_code& error, int otherCode);

// IPv6 text first, then IPv4; anything else is 0.0.0.0.
boost::asio::ip::address ParseAddress(const std::string& text);
// "v6" or "v4", completing the "tcp ip%s" of the transport's texts.
const char* FamilyText(const boost::asio::ip::address& address);

// The error events of the transport with their fixed texts.
QMException ReceiveError(const char* family, const boost::system::error_code& error, const std::string& localIP,
                         unsigned localPort);
QMException SendError(const char* family, const boost::system::error_code& error, const std::string& localIP,
                      unsigned localPort);
QMException SendIncompleteError(const char* family, int sendBufferSize, const std::string& localIP,
                                unsigned localPort);
QMException ConnectError(const char* family, const boost::system::error_code& error, const std::string& localIP,
                         unsigned localPort, const std::string& remoteIP, unsigned remotePort);
QMException AcceptError(const char* family, const boost::system::error_code& error, const std::string& localIP,
                        unsigned localPort);

}  // namespace zel
