// zelclient: client-side TCP tunnelling library.
//
// A host hands the library a destination; the library listens on 127.0.0.1
// for it and carries every local connection made there to a tunnel server,
// directly or through an HTTP CONNECT proxy. All network work runs on one
// worker thread inside the library.
#pragma once

#include <cstdarg>
#include <string>
#include <sys/socket.h>

#if defined(__GNUC__)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif

// Receives every diagnostic line of the library. Called from any thread,
// possibly concurrently; format and args are valid only during the call.
class KXlogger {
public:
    // level: 1 information, 2 warning, 3 error; module is always "ZEL".
    virtual void log(int level, const char* module, const char* format, va_list args) = 0;

protected:
    ~KXlogger() = default;
};

// Host hooks; all four are called on the library's worker thread only.
class ZELCQMClientCallback {
public:
    // Local IP to bind outgoing tunnel connections to; empty for no bind.
    virtual std::string GetLocalBindIP() = 0;
    // Bytes written towards the tunnel server (block length plus 40).
    virtual void OnSendBytes(unsigned int bytes) = 0;
    // Bytes received from the tunnel server (block length plus 40).
    virtual void OnRecvBytes(unsigned int bytes) = 0;
    // Extra data carried in a session's first init message.
    virtual std::string GetInitExtraData() = 0;

protected:
    ~ZELCQMClientCallback() = default;
};

enum ZELNetworkProxyType {
    ZELNetworkProxyNone = 0,
    ZELNetworkProxyHttp = 1,
    ZELNetworkProxySock4 = 2,
    ZELNetworkProxySock5 = 3,
};

struct ZELNetworkProxyConfig {
    ZELNetworkProxyType type;
    std::string servIP;
    unsigned short servPort;
    std::string userName;
    std::string password;
};

enum ZELProxyChannelType {
    ZELProxyChannelDirect = 1,     // straight relay, no resume
    ZELProxyChannelIce = 2,        // resumable, Ice framing checked
    ZELProxyChannelResumable = 3,  // reconnects and resends lost bytes
    ZELProxyChannelDetect = 4,     // counted by ZELClientGetDetectSessionNum
};

// Lifecycle
ZEL_API bool ZELClientInit(KXlogger* logger);
ZEL_API void ZELClientSetLogger(KXlogger* logger);
ZEL_API bool ZELClientStart();
ZEL_API bool ZELClientRunning();
ZEL_API int ZELClientIsStopped();
ZEL_API void ZELClientStop();
ZEL_API void ZELClientClean();
ZEL_API void ZELClientSetQMClientCallback(ZELCQMClientCallback* callback);

// Configuration
ZEL_API void ZELClientSetNetworkProxyCfg(const ZELNetworkProxyConfig* config);
ZEL_API ZELNetworkProxyConfig& ZELClientGetNetworkProxyCfg();
ZEL_API ZELNetworkProxyType ZELClientGetCurrentNetworkProxyType();
ZEL_API std::string ZELClientGetNetworkProxyTypeName(ZELNetworkProxyType type);
ZEL_API void ZELClientSetTunnelServerIP(const std::string& ip);
ZEL_API std::string& ZELClientGetTunnelServerIP();
// "zelport=N" and "rdtport=N" anywhere in the text.
ZEL_API void ZELClientSetTunnelParams(const std::string& params);
ZEL_API unsigned short ZELClientGetTunnelServerPort();
ZEL_API unsigned short ZELClientGetTunnelUdtPort();

// Channels and queries
ZEL_API bool ZELClientInitProxyChannel(const sockaddr_storage& destination, sockaddr_storage& local,
                                       ZELProxyChannelType type);
ZEL_API void ZELClientResetTcpToAccess(const std::string& ip, unsigned short port);
ZEL_API unsigned short ZELClientGetProxyServerPort();
ZEL_API std::string ZELClientGetPublicIP(const std::string& destIP, unsigned short destPort,
                                         const std::string& clientIP, unsigned short clientPort);
ZEL_API int ZELClientIsLocalReceived();
ZEL_API void ZELClientLocalReceiveClear();
ZEL_API unsigned int ZELClientGetDetectSessionNum();
