// Set-up, start, stop and tear-down of the library. Every export catches at
// its boundary: no exception reaches the host.
#include "frame/CatchPlain.h"
#include "frame/Config.h"
#include "frame/MainFrame.h"
#include "frame/ProcessState.h"
#include "frame/VersionText.h"
#include "log/FunctionTrace.h"
#include "log/HostLog.h"
#include "log/HostSlot.h"
#include "log/Log.h"
#include "zelclient.h"

using zel::HostSlot;
using zel::LogCaught;
using zel::LogCaughtUnknown;
using zel::ProcessState;

namespace {

using GlobalLock = boost::mutex::scoped_lock;

// Caller holds globalLock. Once set up, a repeat call returns true without touching the frame, so
// two inits need only one clean.
bool InitUnderLock(ProcessState& state) {
    if (state.initialised.load()) return true;
    zel::Config::Instance().SetProxyType(ZELNetworkProxyNone);
    state.CreateFrame();
    // A failure leaves service and frame in place; the frame's flags make
    // the finished steps no-ops on the next try.
    if (!state.Frame()->prepare()) return false;
    if (!state.Frame()->initialize()) return false;
    // Raised last: WithFrame refuses work until then, so the query exports don't reach a frame
    // whose set-up is still under way.
    state.initialised = 1;
    return true;
}

}  // namespace

bool ZELClientInit(KXlogger* logger) {
    // A host callback on the worker thread that waited for globalLock here would deadlock with
    // ZELClientClean, which holds that lock while joining the worker.
    if (HostSlot::InsideHostCode()) return false;
    zel::FunctionTrace trace("ZELClientInit", nullptr);
    try {
        // Installed before the version line so that the new logger receives it. Null keeps the
        // logger already in place, whereas in ZELClientSetLogger null turns host logging off.
        if (logger != nullptr) zel::SetHostLogger(logger);
        ZEL_INFO("version: %s", zel::VersionText().c_str());
        ProcessState& state = ProcessState::Instance();
        GlobalLock lock(state.globalLock);
        return InitUnderLock(state);
    } catch (const boost::system::system_error& error) {
        LogCaught(nullptr, error);
    } catch (const std::exception& error) {
        LogCaught("ZELClientInit", error);
    } catch (...) {
        LogCaughtUnknown(zel::kUnknownCaught);
    }
    return false;
}

void ZELClientSetLogger(KXlogger* logger) { zel::SetHostLogger(logger); }

bool ZELClientStart() {
    if (HostSlot::InsideHostCode()) return false;
    zel::FunctionTrace trace("ZELClientStart", nullptr);
    try {
        ProcessState& state = ProcessState::Instance();
        GlobalLock lock(state.globalLock);
        // The flag is set only while a frame exists, so this check also guards the dereference of
        // Frame() below.
        if (!state.initialised.load()) {
            ZEL_WARN("ZELClientInit must be called before %s.", "ZELClientStart");
            return false;
        }
        state.Frame()->start();
        // Raised after the frame's start has returned: an exception there leaves the flag as it
        // was.
        state.running = 1;
        return true;
    } catch (const boost::system::system_error& error) {
        LogCaught("ZELClientStart", error);
    } catch (const std::exception& error) {
        LogCaught("ZELClientStart", error);
    } catch (...) {
        LogCaughtUnknown(zel::kUnknownCaught);
    }
    return false;
}

bool ZELClientRunning() { return ProcessState::Instance().running.load() != 0; }

int ZELClientIsStopped() { return ProcessState::Instance().running.load() != 0 ? 0 : 1; }

void ZELClientStop() {
    if (HostSlot::InsideHostCode()) return;
    zel::FunctionTrace trace("ZELClientStop", nullptr);
    ProcessState& state = ProcessState::Instance();
    try {
        GlobalLock lock(state.globalLock);
        // Looks at the frame rather than at the initialised flag, so a frame left by a failed
        // set-up is accepted too.
        if (zel::MainFrame* frame = state.Frame()) frame->stop();
    } catch (const boost::system::system_error& error) {
        LogCaught(nullptr, error);
    } catch (const std::exception& error) {
        LogCaught(nullptr, error);
    } catch (...) {
        LogCaughtUnknown(zel::kUnknownCaught);
    }
    // Reached after a caught exception as well, so the flag drops even if the frame's stop failed.
    // Service and manager stay up, and ZELClientStart can follow without another init.
    state.running = 0;
}

void ZELClientClean() {
    if (HostSlot::InsideHostCode()) return;
    zel::FunctionTrace trace("ZELClientClean", nullptr);
    zel::CatchPlain([] {
        ProcessState& state = ProcessState::Instance();
        GlobalLock lock(state.globalLock);
        if (!state.initialised.load()) return;
        // Dropped first, so LibraryRunning is already false while the manager and the service go
        // down.
        state.running = 0;
        // Should either step throw, frame and service stay and a later call
        // retries; the frame's flags skip what was already undone.
        state.Frame()->uninitialize();
        // Comes after the manager's tear-down, which may still need the service's loop, and before
        // DestroyFrame, which requires the worker to be joined.
        state.Frame()->unprepare();
        state.DestroyFrame();
    });
}

// Needs no init: the slot belongs to ProcessState and not to the frame, so an installed callback
// survives a clean and the next init.
void ZELClientSetQMClientCallback(ZELCQMClientCallback* callback) { ProcessState::Instance().callback.Install(callback); }
