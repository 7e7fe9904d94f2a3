/*
 * Brings the service and the manager up and down under one mutex, with a flag per stage that turns
 * repeated calls into no-ops. The manager uses the service's loop, so prepare has to come before
 * initialize, and uninitialize before unprepare. These methods don't check that order themselves;
 * the lifecycle exports keep it.
 */
#include "frame/MainFrame.h"

#include "log/FunctionTrace.h"
#include "service/MainService.h"

namespace zel {

MainFrame::MainFrame(MainService& service) : service_(&service), client_(service) {}

MainFrame::~MainFrame() = default;

bool MainFrame::prepare() {
    FunctionTrace trace("MainFrame::prepare", nullptr);
    boost::mutex::scoped_lock lock(mutex_);
    if (!prepared_) {
        // The flag stays clear when either step fails, so the next prepare runs both again.
        if (!service_->init()) return false;
        if (!service_->start()) return false;
        prepared_ = true;
    }
    return true;
}

bool MainFrame::initialize() {
    FunctionTrace trace("MainFrame::initialize", nullptr);
    boost::mutex::scoped_lock lock(mutex_);
    if (!initialised_) {
        if (!client_.init()) return false;
        // Set before start so that a manager whose start failed is still
        // stopped and cleaned later.
        initialised_ = true;
        if (!client_.start()) return false;
    }
    return true;
}

bool MainFrame::start() {
    boost::mutex::scoped_lock lock(mutex_);
    started_ = true;
    return true;
}

void MainFrame::stop() {
    boost::mutex::scoped_lock lock(mutex_);
    if (!started_) return;
    // Reached only if start ran since the last stop.
    service_->Reset();
    started_ = false;
}

void MainFrame::uninitialize() {
    boost::mutex::scoped_lock lock(mutex_);
    if (!initialised_) return;
    client_.stop();
    client_.clean();
    initialised_ = false;
}

void MainFrame::unprepare() {
    boost::mutex::scoped_lock lock(mutex_);
    if (!prepared_) return;
    service_->stop();
    service_->clean();
    prepared_ = false;
}

}  // namespace zel
