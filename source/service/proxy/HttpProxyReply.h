#pragma once

#include <optional>
#include <string>

#include "buffer/QMPacketBuffer.h"
#include "service/proxy/CredentialScrub.h"

namespace zel {

// Checks on the reply an HTTP proxy sends to a CONNECT, collected in one
// buffer. Each terminates the buffer's text in place: a zero byte at tail,
// or over the last data byte when no tail room is left. The status must lie
// wholly within the reply's first 32 characters; the empty line that ends
// the header block within 1024 (407) or 512 (200) characters after it.

// A complete 407 reply; logs "HttpProxyResponse: %s" with a non-empty reply
// (as scrub shows it).
bool IsProxyAuthRequired(QMPacketBuffer& reply, const CredentialScrub& scrub = CredentialScrub());
// A complete 200 reply; logs "HttpProxyResponse: %s" with a non-empty reply
// (as scrub shows it).
bool IsProxyConnected(QMPacketBuffer& reply, const CredentialScrub& scrub = CredentialScrub());
// A complete reply (the 407 windows) whose status is neither 200 nor 407:
// its status line, without the line end. None otherwise. Logs nothing.
std::optional<std::string> ProxyReplyOtherStatus(QMPacketBuffer& reply);

}  // namespace zel
