/*
 * Classifies a proxy's reply by searching its text for a status and then for the empty line that
 * ends the headers. The checks share one path: terminate the text in the buffer, find the status
 * near the start, then look for the header end within a window. They keep no state, so a reply
 * that is still incomplete simply fails and can be checked again once more bytes are in.
 */
#include "service/proxy/HttpProxyReply.h"

#include <cstring>

#include "log/Log.h"
#include "log/LogUtil.h"

namespace zel {
namespace {

constexpr unsigned kStatusWindow = 32;
constexpr unsigned kAuthHeaderWindow = 1024;
constexpr unsigned kConnectedHeaderWindow = 512;
// "HTTP/1.x NNN": the header end is looked for after these characters.
constexpr size_t kStatusTextSize = 12;
constexpr const char* kHeaderEnd = "\r\n\r\n";
constexpr const char* kLineEnd = "\r\n";

// The reply as text: from head to the first zero byte.
const char* TerminateText(QMPacketBuffer& reply) {
    uint8_t* terminator = reply.TailRoom() > 0 ? reply.tail : reply.tail - 1;
    *terminator = 0;
    return reinterpret_cast<const char*>(reply.Data());
}

const char* FindStatus(const char* text, const char* http11, const char* http10) {
    const char* status = BoundedFind(text, kStatusWindow, http11);
    return status ? status : BoundedFind(text, kStatusWindow, http10);
}

bool HasHeaderEnd(const char* status, unsigned window) {
    // Callers must have found a full status text first, or the skip of 12 characters could pass
    // the terminating zero.
    return BoundedFind(status + kStatusTextSize, window, kHeaderEnd) != nullptr;
}

bool IsCompleteReply(QMPacketBuffer& reply, const char* http11, const char* http10, unsigned window,
                     const CredentialScrub& scrub) {
    // Tested before terminating: with no data, the byte before tail would not belong to the reply.
    if (reply.Size() == 0) return false;
    const char* text = TerminateText(reply);
    ZEL_INFO("HttpProxyResponse: %s", scrub.Shown(text).c_str());
    const char* status = FindStatus(text, http11, http10);
    return status != nullptr && HasHeaderEnd(status, window);
}

}  // namespace

bool IsProxyAuthRequired(QMPacketBuffer& reply, const CredentialScrub& scrub) {
    return IsCompleteReply(reply, "HTTP/1.1 407", "HTTP/1.0 407", kAuthHeaderWindow, scrub);
}

bool IsProxyConnected(QMPacketBuffer& reply, const CredentialScrub& scrub) {
    return IsCompleteReply(reply, "HTTP/1.1 200", "HTTP/1.0 200", kConnectedHeaderWindow, scrub);
}

std::optional<std::string> ProxyReplyOtherStatus(QMPacketBuffer& reply) {
    if (reply.Size() == 0) return std::nullopt;
    const char* text = TerminateText(reply);
    // These patterns cover only 9 characters, so the length and window of the whole 12 are checked
    // next: a status at offset 20 ends at 32 and passes, one at 21 does not.
    const char* status = FindStatus(text, "HTTP/1.1 ", "HTTP/1.0 ");
    // Like the 200 and 407 checks: the whole status text within the window.
    if (status == nullptr || ::strnlen(status, kStatusTextSize) < kStatusTextSize ||
        status + kStatusTextSize > text + kStatusWindow) {
        return std::nullopt;
    }
    if (!HasHeaderEnd(status, kAuthHeaderWindow)) return std::nullopt;
    const char* code = status + std::strlen("HTTP/1.1 ");
    if (std::strncmp(code, "200", 3) == 0 || std::strncmp(code, "407", 3) == 0) return std::nullopt;
    // The search for the line end cannot fail, since the header end found above begins with one.
    return std::string(status, std::strstr(status, kLineEnd) - status);
}

}  // namespace zel
