// The exports served by the proxy manager.
#include "frame/CatchPlain.h"
#include "frame/MainFrame.h"
#include "frame/ProcessState.h"
#include "log/HostSlot.h"
#include "log/Log.h"
#include "service/proxy/NetAddr.h"
#include "zelclient.h"

using zel::CatchPlain;
using zel::HostSlot;
using zel::MainFrame;
using zel::ProcessState;

namespace {

// Takes the global lock to look at the initialised flag, as the lifecycle
// exports do; logs the export's "invoked before" line when it is clear.
bool SetUpOrComplain(const char* exportName) {
    // The lock is released on return, so true only means that set-up was complete at that moment.
    // Callers still go through WithFrame, which checks again.
    ProcessState& state = ProcessState::Instance();
    boost::mutex::scoped_lock lock(state.globalLock);
    if (state.initialised.load()) return true;
    ZEL_WARN("%s invoked before ZELClientInit.", exportName);
    return false;
}

}  // namespace

bool ZELClientInitProxyChannel(const sockaddr_storage& destination, sockaddr_storage& local,
                               ZELProxyChannelType type) {
    if (HostSlot::InsideHostCode()) return false;
    // Assigned only when WithFrame runs the work, so missing set-up gives the same false as a
    // channel the manager could not open.
    bool opened = false;
    CatchPlain([&] {
        if (!SetUpOrComplain("ZELClientInitProxyChannel")) return;
        ProcessState::Instance().WithFrame(
            [&](MainFrame& frame) { opened = frame.Client().InitProxyChannel(destination, local, type); });
    });
    return opened;
}

void ZELClientResetTcpToAccess(const std::string& ip, unsigned short port) {
    if (HostSlot::InsideHostCode()) return;
    CatchPlain([&] {
        if (!SetUpOrComplain("ZELClientResetTcpToAccess")) return;
        // If ZELClientClean gets in after the check above, WithFrame doesn't run the lambda and
        // the request is dropped without a log line.
        ProcessState::Instance().WithFrame([&](MainFrame& frame) { frame.Client().ResetTcpToAccess(ip, port); });
    });
}

// Takes no globalLock, so it can run while a lifecycle export holds it; only the exclusive guard
// in CreateFrame and DestroyFrame makes it wait. Before set-up the result is 0.
unsigned short ZELClientGetProxyServerPort() {
    if (HostSlot::InsideHostCode()) return 0;
    unsigned short port = 0;
    ProcessState::Instance().WithFrame([&](MainFrame& frame) { port = frame.Client().ProxyServerPort(); });
    return port;
}

std::string ZELClientGetPublicIP(const std::string& destIP, unsigned short destPort, const std::string& clientIP,
                                 unsigned short clientPort) {
    if (HostSlot::InsideHostCode()) return std::string();
    // Stays empty when set-up is not complete. No warning is logged then, unlike in the exports
    // that use SetUpOrComplain.
    std::string publicIP;
    CatchPlain([&] {
        ProcessState::Instance().WithFrame([&](MainFrame& frame) {
            // The port goes first here, the reverse of this export's own parameter order.
            publicIP = frame.Client().GetPublicIP(zel::MakeNetAddr(destPort, destIP), clientIP, clientPort);
        });
    });
    return publicIP;
}

int ZELClientIsLocalReceived() {
    if (HostSlot::InsideHostCode()) return 0;
    int received = 0;
    ProcessState::Instance().WithFrame([&](MainFrame& frame) { received = frame.Client().LocalReceived(); });
    return received;
}

void ZELClientLocalReceiveClear() {
    if (HostSlot::InsideHostCode()) return;
    // Without a finished set-up there is nothing to clear, so the false from WithFrame is ignored.
    ProcessState::Instance().WithFrame([](MainFrame& frame) { frame.Client().ClearLocalReceived(); });
}

unsigned int ZELClientGetDetectSessionNum() {
    if (HostSlot::InsideHostCode()) return 0;
    // Remains the result when the work doesn't run or throws before the assignment.
    unsigned int sessions = 0;
    CatchPlain([&] {
        ProcessState::Instance().WithFrame([&](MainFrame& frame) { sessions = frame.Client().GetDetectSessionNum(); });
    });
    return sessions;
}
