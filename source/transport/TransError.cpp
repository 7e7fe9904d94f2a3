/*
 * Sorts socket errors into peer gone, retryable or other, and builds the exceptions the transport
 * reports, each pairing a log-style text with a transport code. Receive and send errors take their
 * code from FailureCode, while the other builders use a fixed one. Address parsing and the family
 * text used in those messages live here as well.
 */
#include "transport/TransError.h"

#include <boost/asio/error.hpp>

#include "log/LogUtil.h"
#include "platform/Platform.h"

namespace zel {
namespace {

bool IsSystemError(const boost::system::error_code& error, int value) {
    return error.value() == value && error.category() == boost::system::system_category();
}

}  // namespace

// End of stream is an asio error outside the system category, so it is compared as a whole error
// code, while the other two are matched by system number.
bool IsPeerGone(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || IsSystemError(error, platform::kErrConnReset) ||
           IsSystemError(error, platform::kErrConnAborted);
}

// These mean that the call could not proceed right now, not that the connection failed, so the
// same data may be sent again.
bool IsSendRetryable(const boost::system::error_code& error) {
    return IsSystemError(error, platform::kErrWouldBlock) || IsSystemError(error, platform::kErrTryAgain) ||
           IsSystemError(error, platform::kErrInterrupted);
}

// For example, end of stream with otherCode kTransErrReceive gives kTransErrPeerGone, while a
// timeout gives kTransErrReceive.
int FailureCode(const boost::system::error_code& error, int otherCode) {
    return IsPeerGone(error) ? kTransErrPeerGone : otherCode;
}

boost::asio::ip::address ParseAddress(const std::string& text) {
    boost::system::error_code error;
    const boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(text, error);
    if (!error) return v6;
    const boost::asio::ip::address_v4 v4 = boost::asio::ip::make_address_v4(text, error);
    if (!error) return v4;
    return boost::asio::ip::address_v4::any();
}

const char* FamilyText(const boost::asio::ip::address& address) { return address.is_v6() ? "v6" : "v4"; }

QMException ReceiveError(const char* family, const boost::system::error_code& error, const std::string& localIP,
                         unsigned localPort) {
    const std::string text = FormatString("tcp ip%s socket receive error(%d):%s! localAddr %s:%u", family,
                                          error.value(), error.message().c_str(), localIP.c_str(), localPort);
    return QMException(text.c_str(), FailureCode(error, kTransErrReceive));
}

QMException SendError(const char* family, const boost::system::error_code& error, const std::string& localIP,
                      unsigned localPort) {
    const std::string text = FormatString("tcp ip%s socket send error(%d):%s! localAddr %s:%u", family,
                                          error.value(), error.message().c_str(), localIP.c_str(), localPort);
    return QMException(text.c_str(), FailureCode(error, kTransErrSend));
}

// Takes the buffer size instead of an error code, and its own code never depends on the state of
// the peer.
QMException SendIncompleteError(const char* family, int sendBufferSize, const std::string& localIP,
                                unsigned localPort) {
    const std::string text = FormatString("tcp ip%s socket send incompleted!, send buffer size:%d localAddr %s:%u",
                                          family, sendBufferSize, localIP.c_str(), localPort);
    return QMException(text.c_str(), kTransErrSendIncomplete);
}

// The code stays kTransErrConnect even for a reset, since no connection existed yet that the peer
// could have left; the system's reason survives in the text only.
QMException ConnectError(const char* family, const boost::system::error_code& error, const std::string& localIP,
                         unsigned localPort, const std::string& remoteIP, unsigned remotePort) {
    const std::string text =
        FormatString("tcp ip%s socket connect error(%d):%s! localAddr %s:%u, remoteAddr %s:%u", family,
                     error.value(), error.message().c_str(), localIP.c_str(), localPort, remoteIP.c_str(), remotePort);
    return QMException(text.c_str(), kTransErrConnect);
}

// A shortage and any other accept failure share this code; only the number and message in the text
// differ.
QMException AcceptError(const char* family, const boost::system::error_code& error, const std::string& localIP,
                        unsigned localPort) {
    const std::string text = FormatString("tcp ip%s acceptor accept error(%d):%s! localAddr %s:%u", family,
                                          error.value(), error.message().c_str(), localIP.c_str(), localPort);
    return QMException(text.c_str(), kTransErrAccept);
}

}  // namespace zel
