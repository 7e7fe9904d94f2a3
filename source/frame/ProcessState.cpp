/*
 * Builds the service and then the frame that refers to it, and deletes them in reverse order,
 * under an exclusive guard that waits for running WithFrame calls.
 */
#include "frame/ProcessState.h"

#include "frame/MainFrame.h"
#include "service/MainService.h"

namespace zel {

ProcessState& ProcessState::Instance() {
    static ProcessState state;
    return state;
}

void ProcessState::CreateFrame() {
    boost::unique_lock<boost::shared_mutex> guard(setupGuard_);
    if (frame_) return;
    if (!service_) service_.reset(new MainService);
    frame_.reset(new MainFrame(*service_));
}

void ProcessState::DestroyFrame() {
    boost::unique_lock<boost::shared_mutex> guard(setupGuard_);
    frame_.reset();
    service_.reset();
    initialised = 0;
}

}  // namespace zel
