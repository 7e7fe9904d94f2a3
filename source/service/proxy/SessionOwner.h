#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "service/proxy/NetAddr.h"
#include "zelclient.h"

namespace zel {

class ClientDrain;
class ZELProxySession;

// What a session needs of its channel and of the manager behind it. The
// session holds its owner by weak reference and does nothing with it once
// the owner is gone. All calls come on the worker thread.
class SessionOwner {
public:
    virtual ~SessionOwner() = default;

    // The channel's type; read once, when the session is made.
    virtual ZELProxyChannelType ChannelType() const = 0;
    // The destination the channel stands for.
    virtual const NetAddr& DestAddr() const = 0;
    // Traffic of one block of n payload bytes towards / from the tunnel
    // server; the owner adds the 40 bytes of overhead for itself, the manager
    // and the host callback.
    virtual void AddSendBytes(uint32_t n) = 0;
    virtual void AddRecvBytes(uint32_t n) = 0;
    // The manager's flag: data from some local client has arrived.
    virtual bool LocalReceived() const = 0;
    virtual void SetLocalReceived() = 0;
    // The manager's RemoveSession: the channel filed under destAddr logs
    // "session(%s:%u) destroy", closes the session and lets it go.
    virtual void RemoveSession(const NetAddr& destAddr, const boost::shared_ptr<ZELProxySession>& session) = 0;
    // Starts a drain of a session's local client and keeps it until it ends
    // or the manager stops.
    virtual void AdoptDrain(const boost::shared_ptr<ClientDrain>& drain) = 0;
};

}  // namespace zel
