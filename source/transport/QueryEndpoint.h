#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "log/Log.h"

namespace zel {

// One endpoint of a socket or acceptor, read through query(error). On an
// error it logs "<who> error(<n>):<text>! " (unless the error is `quiet`) and
// gives nothing.
template <typename Query>
std::optional<boost::asio::ip::tcp::endpoint> QueryEndpoint(const char* who, Query query,
                                                            boost::system::error_code quiet = {}) {
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint endpoint = query(error);
    if (!error) return endpoint;
    if (error != quiet) ZEL_WARN("%s error(%d):%s! ", who, error.value(), error.message().c_str());
    return std::nullopt;
}

}  // namespace zel
