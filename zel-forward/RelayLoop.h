#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "RelayDirection.h"

namespace zelforward {

// Where the connections of one rule go: Open names the current local
// address of the library's listener for the destination, opening the
// channel anew when the library has retired it.
struct Route {
    std::string label;  // "127.0.0.2:80 (resumable)"
    std::function<bool(sockaddr_storage& local, std::string& error)> open;
};

using Reporter = std::function<void(int level, const std::string& text)>;

// One thread, one epoll set: local listeners whose connections are joined
// to the library's listener, the --stdio pair, and a periodic tick.
//
//   user --connect--> local listener --accept--> RelayLoop
//   RelayLoop --connect--> library listener (Route.open) --> tunnel session
//   then bytes move both ways by splice until both directions end.
class RelayLoop {
public:
    static constexpr int kWarn = 2;
    static constexpr int kError = 3;

    explicit RelayLoop(Reporter report);
    ~RelayLoop();
    RelayLoop(const RelayLoop&) = delete;
    RelayLoop& operator=(const RelayLoop&) = delete;

    // False with a reason when the epoll set cannot be made.
    bool Ready(std::string& error) const;
    // Listens on bindAddress (port 0: any) for the route; returns the port
    // bound, or 0 with a reason.
    unsigned AddListener(const sockaddr_storage& bindAddress, Route route, std::string& error);
    // Joins inFd/outFd (standard input and output) to one session; Run
    // returns when that session has ended.
    void AddStdio(int inFd, int outFd, Route route);
    // Calls handler whenever fd is readable (a signalfd, say).
    void WatchReadable(int fd, std::function<void()> handler);
    void SetTicker(int64_t periodMs, std::function<void()> tick);
    // How long the user's end of a connection is held back once the far
    // side has gone quiet (see Joint).
    void SetHalfCloseLinger(int64_t ms) { lingerMs_ = ms; }
    static constexpr int64_t kDefaultLingerMs = 10000;

    // Runs until Stop or the end of the --stdio session; returns the exit
    // status: 0, or 1 when the --stdio session failed.
    int Run();
    // Thread-safe; Run returns soon after.
    void Stop();

private:
    class Watch;
    class Listener;
    class Joint;
    class PendingConnect;
    class FdWatch;

    void Join(int clientIn, int clientOut, int libraryFd, const std::string& label, bool stdio);
    void Connect(int clientIn, int clientOut, std::shared_ptr<Route> route, bool stdio);
    void Retire(Joint* joint);
    void RetireConnect(PendingConnect* connect);
    void EndStdio(bool ok);
    void ReleaseHeldEnds(int64_t nowMs);
    int TimeoutMs(int64_t nowMs) const;

    Reporter report_;
    int epoll_ = -1;
    int wake_ = -1;
    std::string setupError_;
    std::atomic<bool> stopRequested_{false};
    int status_ = 0;
    Joint* stdioJoint_ = nullptr;
    int64_t wakeListenersAtMs_ = 0;
    std::list<std::unique_ptr<Listener>> listeners_;
    std::list<std::unique_ptr<Joint>> joints_;
    std::list<std::unique_ptr<PendingConnect>> connects_;
    std::list<std::unique_ptr<FdWatch>> fdWatches_;
    std::vector<Joint*> ready_;
    std::vector<Joint*> holding_;  // joints whose user side has ended
    int64_t lingerMs_ = kDefaultLingerMs;
    std::vector<std::unique_ptr<Watch>> graveyard_;
    std::function<void()> tick_;
    int64_t tickPeriodMs_ = 0;
    int64_t nextTickMs_ = 0;
    std::unique_ptr<FdWatch> wakeWatch_;
};

}  // namespace zelforward
