/// \file zelclient.h
/// \brief The public interface of libzelclient, a client-side TCP tunnelling library.
///
/// A host hands the library a destination; the library listens on 127.0.0.1
/// for it and carries every local connection made there to a tunnel server,
/// directly or through an HTTP CONNECT or SOCKS proxy. All network work runs
/// on one worker thread inside the library.
///
/// Order of use: ZELClientInit(), the configuration calls, ZELClientStart(),
/// ZELClientInitProxyChannel() for each destination, and at the end
/// ZELClientStop() and ZELClientClean(). Every function may be called from
/// any host thread, unless its own text says otherwise; none throws.
///
/// Diagnostics: "logs info", "logs a warning" and "logs an error" below mean
/// a call of KXlogger::log with level 1, 2 or 3. The four lifecycle calls
/// ZELClientInit(), ZELClientStart(), ZELClientStop() and ZELClientClean(),
/// and the setters of the network proxy and the tunnel server, trace
/// themselves with the info lines "NAME in" and "NAME out". An exception
/// caught inside a function is logged as a warning or an error, and the
/// function returns false, 0 or an empty string.
///
/// Calls from host code: the library calls the logger and the callback
/// possibly while it holds its own locks or while another thread waits for
/// its worker thread. A library function called from inside such a call, on
/// the thread making it, therefore does nothing and returns at once with
/// false, 0, an empty string or nothing, whatever the state of the library:
/// ZELClientInit(), ZELClientStart(), ZELClientStop(), ZELClientClean(),
/// ZELClientSetNetworkProxyCfg(), ZELClientSetTunnelServerIP(),
/// ZELClientSetTunnelParams(), ZELClientInitProxyChannel(),
/// ZELClientResetTcpToAccess(), ZELClientGetProxyServerPort(),
/// ZELClientGetPublicIP(), ZELClientIsLocalReceived(),
/// ZELClientLocalReceiveClear() and ZELClientGetDetectSessionNum(). The
/// queries that neither wait nor log answer as usual there:
/// ZELClientRunning(), ZELClientIsStopped(), ZELClientGetNetworkProxyCfg(),
/// ZELClientGetCurrentNetworkProxyType(), ZELClientGetNetworkProxyTypeName(),
/// ZELClientGetTunnelServerIP(), ZELClientGetTunnelServerPort() and
/// ZELClientGetTunnelUdtPort(). ZELClientSetLogger() and
/// ZELClientSetQMClientCallback() install their object there too, without
/// waiting (see each). Work the host wants done in response belongs on a
/// thread of its own.
#pragma once

#include <cstdarg>
#include <string>
#include <sys/socket.h>

#if defined(__GNUC__)
/// Marks the library's exported functions: the only symbols it exports.
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif

/// \brief Receives every diagnostic line of the library; implemented by the host.
///
/// Installed with ZELClientInit() or ZELClientSetLogger(). The library never
/// creates, copies or deletes it; the object must stay valid until the call
/// that replaces it has returned.
///
/// What peers send cannot shape the lines: their text (a close reason, a
/// proxy's reply) comes with control bytes escaped (a line feed as \\n) and the
/// proxy password and its Base64 forms replaced by "***", as are the tokens
/// of Proxy-Authorization and Proxy-Authenticate headers; a session identity
/// shows as its first 8 characters and "…"; a warning a peer can repeat at
/// will is written once and then summarised ("(N more like it in M ms)")
/// at most every 5 seconds per session.
class KXlogger {
public:
    /// \brief Writes one diagnostic line.
    ///
    /// Called from any host thread that calls a library function and from
    /// the library's worker thread, possibly at the same time and while the
    /// library holds its own locks: the implementation must be thread-safe
    /// and should be quick. Library functions called from inside it do
    /// nothing and return at once, except the queries and setters listed at
    /// the top of this header.
    /// \param level 1 information, 2 warning, 3 error.
    /// \param module Always "ZEL".
    /// \param format A printf-style format of the line, without a line end.
    /// \param args The arguments of format; format and args are valid only
    ///        during the call.
    virtual void log(int level, const char* module, const char* format, va_list args) = 0;

protected:
    ~KXlogger() = default;
};

/// \brief Host hooks the library calls; implemented by the host.
///
/// Installed with ZELClientSetQMClientCallback(). All four are called on the
/// library's worker thread only, so they must return quickly. Library
/// functions called from inside them do nothing and return at once, except
/// the queries and setters listed at the top of this header. The library
/// never deletes the object; it must stay valid until the call that replaces
/// it has returned.
class ZELCQMClientCallback {
public:
    /// \brief Asked each time a session connects to the tunnel server or the proxy.
    /// \return The local IP address to bind the outgoing connection to; empty for no bind.
    virtual std::string GetLocalBindIP() = 0;
    /// \brief Reports bytes written towards the tunnel server, also after a partial write.
    /// \param bytes The bytes written plus 40 per block.
    virtual void OnSendBytes(unsigned int bytes) = 0;
    /// \brief Reports a block received from the tunnel server while a session relays.
    /// \param bytes The block length plus 40.
    virtual void OnRecvBytes(unsigned int bytes) = 0;
    /// \brief Asked while each init message of a session is built.
    /// \return Extra data carried in the first one (an access token, say);
    ///         without a callback the message carries none. A resuming init
    ///         carries non-empty extra data too, behind the session's
    ///         identity, so that a server can hold a session to its token.
    virtual std::string GetInitExtraData() = 0;

protected:
    ~ZELCQMClientCallback() = default;
};

/// Kind of network proxy between the library and the tunnel server.
enum ZELNetworkProxyType {
    ZELNetworkProxyNone = 0,   ///< No proxy: sessions connect to the tunnel server directly.
    /// HTTP proxy, crossed with CONNECT. A 407 is answered with the strongest
    /// scheme its Proxy-Authenticate headers offer that the record can
    /// answer: Negotiate (Kerberos, from the host user's ticket cache without
    /// a password), NTLM (NTLMv2, its legs on one proxy connection), Digest
    /// (RFC 7616: MD5, SHA-256), then Basic. Basic, and a 407 that names no
    /// scheme, get the credentials once on a new connection. Wrong
    /// credentials, a scheme the library cannot answer and a handshake the
    /// proxy breaks off end the session with a line that names the scheme.
    ZELNetworkProxyHttp = 1,
    /// SOCKS4a proxy: the tunnel server is asked for by name (the proxy
    /// resolves it), or with plain SOCKS4 when it is an IPv4 address text
    /// (an IPv6 one cannot be carried). userName is sent as the user id.
    ZELNetworkProxySock4 = 2,
    /// SOCKS5 proxy (RFC 1928): the tunnel server is asked for as an IPv4 or
    /// IPv6 address, or by name for the proxy to resolve. With a userName,
    /// username/password authentication (RFC 1929) is offered too.
    /// Credentials rejected, no acceptable method, "not allowed by ruleset",
    /// an unsupported command or address type end the session; unreachable,
    /// refused and general failures count as a failed connect (an established
    /// resumable session reconnects, any other ends). Each reconnect runs the
    /// handshake again.
    ZELNetworkProxySock5 = 3,
};

/// The network proxy settings, given to ZELClientSetNetworkProxyCfg().
struct ZELNetworkProxyConfig {
    /// Kind of proxy; ZELNetworkProxyHttp, ZELNetworkProxySock4 and
    /// ZELNetworkProxySock5 are used when servIP is non-empty, any other
    /// value (or an empty servIP) connects directly.
    ZELNetworkProxyType type;
    std::string servIP;        ///< Proxy host (address text or host name).
    unsigned short servPort;   ///< Proxy port.
    /// HTTP: used after the proxy answers 407; for NTLM and Negotiate it may
    /// carry a domain ("CORP\\alice", "alice@CORP.EXAMPLE"); empty: only
    /// Negotiate from the ticket cache can answer. SOCKS5: the RFC 1929 user
    /// name (empty: no authentication offered). SOCKS4: the user id. At most
    /// 255 bytes for SOCKS; a longer one ends each session with a clear line.
    std::string userName;
    /// HTTP: answers a 407 (inside Basic's credentials, or hashed by the
    /// other schemes). SOCKS5: the RFC 1929 password (at most 255
    /// bytes); SOCKS4 has none. Never written to any log.
    std::string password;
};

/// The kind of a channel, fixed when ZELClientInitProxyChannel() creates it.
enum ZELProxyChannelType {
    ZELProxyChannelDirect = 1,     ///< Straight relay; a broken tunnel connection ends the session.
    ZELProxyChannelIce = 2,        ///< Resumable, and the relayed Ice protocol framing is checked.
    ZELProxyChannelResumable = 3,  ///< Reconnects after a break and resends what the server missed.
    ZELProxyChannelDetect = 4,     ///< Counted by ZELClientGetDetectSessionNum().
};

/// \name Lifecycle
/// @{

/// \brief Sets the library up: starts its worker thread and the proxy manager.
///
/// Serialised with ZELClientStart(), ZELClientStop() and ZELClientClean().
/// Logs its trace and the info line "version: ..." on every call. A second
/// call after a successful one returns true at once and changes nothing.
/// Set-up resets the stored proxy type to ZELNetworkProxyNone (the other
/// proxy fields stay), so configure the proxy after this call.
/// \param logger The logger to install; null keeps the one installed before.
/// \return true when the library is set up; false when set-up failed (the
///         failure is logged; a later call tries again).
ZEL_API bool ZELClientInit(KXlogger* logger);
/// \brief Installs the logger; null switches the library's diagnostics off.
///
/// Logs nothing; allowed before set-up. Returns once no thread is still
/// inside the logger installed before, so the host may delete that one
/// then; the caller must not hold a lock that the old logger waits for.
/// Called from inside the logger or the callback, it installs the new logger
/// and returns at once: the old one must then stay valid until a later call
/// made outside them has returned.
/// \param logger The logger, or null.
ZEL_API void ZELClientSetLogger(KXlogger* logger);
/// \brief Lets ZELClientInitProxyChannel() open channels.
///
/// Before set-up it logs the warning "ZELClientInit must be called before
/// ZELClientStart." and returns false. May be called again after
/// ZELClientStop().
/// \return true when the library is running.
ZEL_API bool ZELClientStart();
/// \brief Whether the library is running.
///
/// Takes no lock, logs nothing.
/// \return true between ZELClientStart() and ZELClientStop() or
///         ZELClientClean(); false before set-up.
ZEL_API bool ZELClientRunning();
/// \brief The opposite of ZELClientRunning().
///
/// Takes no lock, logs nothing.
/// \return 1 when the library is not running (also before set-up), else 0.
ZEL_API int ZELClientIsStopped();
/// \brief Stops opening channels.
///
/// Cuts the worker's current poll short (trace "MainService::Reset") and
/// clears the running flag: channels and sessions that exist go on, new
/// channels are refused until ZELClientStart(). Before set-up it writes
/// only its trace.
ZEL_API void ZELClientStop();
/// \brief Tears the library down.
///
/// Closes every channel and session, stops and joins the worker thread
/// (logs the warning "MainService thread join time out." when that takes
/// more than a second) and deletes the library's state; afterwards every
/// function answers as before set-up and ZELClientInit() may set it up
/// again. Before set-up it writes only its trace. Called from inside the
/// logger or the callback it does nothing.
ZEL_API void ZELClientClean();
/// \brief Installs the host callback; null removes it.
///
/// Allowed at any time, before or after set-up; logs nothing. Returns once
/// the worker thread is no longer inside the callback installed before, so
/// the host may delete that one then; the caller must not hold a lock that
/// the old callback waits for. Called from inside the logger or the
/// callback, it installs the new callback and returns at once: the old one
/// must then stay valid until a later call made outside them has returned.
/// \param callback The callback, or null.
ZEL_API void ZELClientSetQMClientCallback(ZELCQMClientCallback* callback);

/// @}
/// \name Configuration
/// None of these needs ZELClientInit() first. A change applies to sessions
/// created after it; existing sessions keep the values they started with.
/// @{

/// \brief Sets the network proxy that sessions cross to reach the tunnel server.
///
/// Copies the five fields, unchecked. Logs its trace with the detail
/// "type:..., servIP:..., servPort:..., userName:..., password:******":
/// the password is always shown as six asterisks.
/// \param config The settings; null changes nothing.
ZEL_API void ZELClientSetNetworkProxyCfg(const ZELNetworkProxyConfig* config);
/// \brief The stored network proxy settings themselves, not a copy.
///
/// Logs nothing. The reference stays valid for the life of the process.
/// Reading or writing through it is not guarded against the setters or
/// the worker thread: use it only while no other thread configures the
/// library and no session is being opened.
/// \return A reference to the stored record.
ZEL_API ZELNetworkProxyConfig& ZELClientGetNetworkProxyCfg();
/// \brief The stored proxy type.
///
/// Logs nothing.
/// \return The type last set; ZELNetworkProxyNone after ZELClientInit().
ZEL_API ZELNetworkProxyType ZELClientGetCurrentNetworkProxyType();
/// \brief A proxy type as text.
///
/// Logs nothing.
/// \param type Any value.
/// \return "HTTP", "SOCK4" or "SOCK5"; "unkown" for ZELNetworkProxyNone and any other value.
ZEL_API std::string ZELClientGetNetworkProxyTypeName(ZELNetworkProxyType type);
/// \brief Sets the tunnel server's address.
///
/// Stored unchanged and unchecked. Logs its trace with the detail
/// "serverip: ...". While it is empty, each channel uses its destination's
/// own address as the tunnel server.
/// \param ip The server's IPv4 or IPv6 address text.
ZEL_API void ZELClientSetTunnelServerIP(const std::string& ip);
/// \brief The stored tunnel server address itself, not a copy.
///
/// Logs nothing. Reading or writing through the reference is not guarded
/// against ZELClientSetTunnelServerIP() or the worker thread.
/// \return A reference to the stored text; empty until set.
ZEL_API std::string& ZELClientGetTunnelServerIP();
/// \brief Sets the tunnel ports from "zelport=N" and "rdtport=N" anywhere in the text.
///
/// Only the first occurrence of each name counts, "=" must follow it at
/// once, and N is read as a decimal integer of which the low 16 bits are
/// kept; a name that is missing or unreadable sets its port to 0. Logs its
/// trace with the detail "paramStr:..." and the info line
/// "SetTunnelParams ZelPort:N, udtPort:M".
///
/// The same text also sets the dead-peer bound with "deadpeer=S": a tunnel
/// connection (direct or through a proxy) whose server vanished without a
/// word, because a NAT or firewall forgot it or the path went
/// away, fails within S seconds, both when it is idle (TCP keepalive probes
/// after S/3 seconds of silence) and when sent bytes stay unacknowledged
/// (TCP_USER_TIMEOUT; the kernel counts from the first retransmission, so
/// add one retransmission timeout, a fraction of a second to a second or
/// two on ordinary paths). The break then takes the session's ordinary path:
/// "connection to server broken", a reconnect and resume on the resumable
/// types, the end of the session and of its local connection on the others.
/// Nothing is asked of the server and no timer runs in the library for it.
/// S is 0 (off) to 86400; without the key, or with a value that is not such
/// a number (logged as a warning), the bound is 30 seconds. Unlike the
/// ports, "deadpeer" counts only as a word of its own ("nodeadpeer=" is
/// not it) and its digits must end the text or be followed by a character
/// that is no letter or digit. A set value is logged as
/// "SetTunnelParams deadPeer:S". It applies to tunnel connections opened
/// after the call.
///
/// "idle=S" sets the channels' idle rule: a session that has carried no
/// data in either direction for S seconds is closed at the channel's next
/// 5-second tick (so after S to S+5 seconds), together with its local
/// connection. Its end is logged as the info line "session(IP:PORT) idle
/// close" and, for hosts that show only warnings, the warning
/// "session(IP:PORT) ended by the idle rule: no data for N s, the limit is
/// S s (...)". S is 0 (never close an idle session: for interactive or
/// long-silent connections such as ssh) to 86400; a limit of 0 or above 120
/// applies only while a session's tunnel connection is live, a session
/// without one (reconnecting, or not yet relaying) is still closed after
/// 120 seconds without data, so one whose server cannot be reached ends.
/// Without the key, or with
/// a value that is not such a number (logged as a warning), the limit is
/// 120 seconds. The key reads like "deadpeer" (a word of its own, strict
/// digits), a set value is logged as "SetTunnelParams idle:S", and a change
/// applies from the next tick to every session, also those already open.
/// Empty channels are still removed after nine empty ticks (about 45 s).
/// \param params For example "zelport=443;rdtport=9000", "zelport=443;deadpeer=20" or
///               "zelport=443;idle=0".
ZEL_API void ZELClientSetTunnelParams(const std::string& params);
/// \brief The tunnel server port set by ZELClientSetTunnelParams().
///
/// Logs nothing. While it is 0, channels use ZELClientGetProxyServerPort().
/// \return The port; 0 until set.
ZEL_API unsigned short ZELClientGetTunnelServerPort();
/// \brief The second tunnel port ("rdtport") set by ZELClientSetTunnelParams().
///
/// Stored and reported only. Logs nothing.
/// \return The port; 0 until set.
ZEL_API unsigned short ZELClientGetTunnelUdtPort();

/// @}
/// \name Channels and queries
/// Before ZELClientInit() and after ZELClientClean() these do nothing and
/// return false, 0 or an empty string.
/// @{

/// \brief Opens (or finds) the loopback listener for a destination.
///
/// Every connection the host makes to the returned address becomes one
/// tunnel session to the destination. Waits until the worker thread has
/// opened the listener. A channel that has had no session for about 45
/// seconds is retired; call again for a new one (its port may differ).
///
/// Logs the warning "ZELClientInitProxyChannel invoked before
/// ZELClientInit." before set-up; the info line "zelproxy is disabled, init
/// channel return fail." when the library is not running; the info line
/// "destAddr HOST:PORT is localhost or in lan addr, bypass zelproxy." for
/// 127.0.0.1 and this host's own addresses, which the host must reach
/// directly; a warning when the family is neither AF_INET nor AF_INET6;
/// "proxy init channel(127.0.0.1:P--HOST:PORT) succ" for a new channel and
/// "proxy init channel to HOST:PORT fail" when its listener cannot be
/// opened. An existing channel is returned silently, keeping its own type.
/// \param destination A sockaddr_in or sockaddr_in6 of the destination.
/// \param local Receives the listening address, a sockaddr_in of
///        127.0.0.1 (only its first 16 bytes are written); left alone on failure.
/// \param type The kind of a new channel.
/// \return true when local holds the listening address.
ZEL_API bool ZELClientInitProxyChannel(const sockaddr_storage& destination, sockaddr_storage& local,
                                       ZELProxyChannelType type);
/// \brief Makes every session to a destination reconnect to the tunnel server now.
///
/// Returns at once; the worker thread does the work. Matches the channel
/// whose destination address text and port equal the arguments exactly.
/// Only sessions of resumable channels that are relaying reconnect; each
/// logs "session(...) reset connection to server ...", or the warning
/// "reset connection while establishing." or "reset connection too short
/// time after established." (within 5 s of being established) and does
/// nothing. Before set-up it logs the warning "ZELClientResetTcpToAccess
/// invoked before ZELClientInit.".
/// \param ip The destination's address text, as the channel was opened.
/// \param port The destination's port.
ZEL_API void ZELClientResetTcpToAccess(const std::string& ip, unsigned short port);
/// \brief The default tunnel server port.
///
/// Used by channels while ZELClientGetTunnelServerPort() is 0. Logs nothing.
/// \return 443 once set up; 0 before set-up.
ZEL_API unsigned short ZELClientGetProxyServerPort();
/// \brief The public address the tunnel server saw for one session.
///
/// Waits for the worker thread. Logs nothing.
/// \param destIP The destination address text of the session's channel.
/// \param destPort The destination port of that channel.
/// \param clientIP The address of the host's own socket connected to the listener.
/// \param clientPort The port of that socket.
/// \return The address the server reported when the session was set up;
///         empty without such a channel or session, before the server
///         answered, and before set-up.
ZEL_API std::string ZELClientGetPublicIP(const std::string& destIP, unsigned short destPort,
                                         const std::string& clientIP, unsigned short clientPort);
/// \brief Whether data from a local client has arrived.
///
/// The library logs the info line "zelproxy local packet received." when
/// the first block arrives after set-up or after ZELClientLocalReceiveClear().
/// This call logs nothing.
/// \return 1 when data has arrived since then, else 0 (also before set-up).
ZEL_API int ZELClientIsLocalReceived();
/// \brief Clears the flag that ZELClientIsLocalReceived() reports.
///
/// Logs nothing; does nothing before set-up.
ZEL_API void ZELClientLocalReceiveClear();
/// \brief The number of sessions on channels of type ZELProxyChannelDetect.
///
/// Logs nothing.
/// \return The session count; 0 before set-up.
ZEL_API unsigned int ZELClientGetDetectSessionNum();

/// @}
