#pragma once

#include <boost/thread/mutex.hpp>

#include "service/proxy/ZELClient.h"

namespace zel {

class MainService;

// Brings the event loop service and the proxy manager up and down in a fixed
// order; each step is done once and undone once, whatever the call order.
class MainFrame {
public:
    // The service must outlive the frame; the manager takes its loop now.
    explicit MainFrame(MainService& service);
    virtual ~MainFrame();

    MainFrame(const MainFrame&) = delete;
    MainFrame& operator=(const MainFrame&) = delete;

    bool prepare();       // service init + start
    bool initialize();    // manager init + start
    bool start();
    void stop();          // cuts the current poll short; everything keeps running
    void uninitialize();  // manager stop + clean
    void unprepare();     // service stop (joins the worker) + clean

    ZELClient& Client() { return client_; }

private:
    bool prepared_ = false;
    bool initialised_ = false;
    bool started_ = false;
    boost::mutex mutex_;
    MainService* service_;
    ZELClient client_;
};

}  // namespace zel
