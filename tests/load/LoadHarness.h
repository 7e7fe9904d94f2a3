#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "LoadDestination.h"
#include "server/ServerProcess.h"
#include "support/RecordingLogger.h"
#include "zelclient.h"

namespace zeltest {

// Sizes of the load cases; each can be set by an environment variable.
struct LoadSizes {
    size_t sessions;    // ZEL_LOAD_SESSIONS: sessions open at once
    size_t sequential;  // ZEL_LOAD_SEQUENTIAL: short connections one after another
    uint64_t bytes;     // ZEL_LOAD_BYTES: bytes each way of every concurrent session
    size_t floods;      // ZEL_LOAD_FLOODS: sessions per direction driven to the queue limit

    static LoadSizes FromEnvironment();
    // Descriptors this process needs for them: the local client, the
    // library's two sockets and the destination's, per session, and a margin.
    size_t DescriptorsNeeded() const;
};

// Entries of /proc/<pid>/fd; 0 when unreadable.
size_t CountFds(pid_t pid);
// "VmHWM" (peak) or "VmRSS" (now) of /proc/<pid>/status in kB; 0 when unreadable.
uint64_t StatusKb(pid_t pid, const char* field);
// Raises the soft RLIMIT_NOFILE to the hard one; an explanation when even
// the hard limit is below needed, empty when all is well.
std::string RaiseFdLimit(size_t needed);
// Polls pred (bounded) until it holds.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs, int stepMs = 10);

// The library set up in this process with the real zel-server (a child
// process on 127.0.0.1, port 0) as its tunnel server and LoadDestination
// behind that. Descriptors of both processes are counted before and after,
// their peaks sampled, and the figures of each case printed.
class LoadTest : public ::testing::Test {
protected:
    // Listeners of the destination, in this order.
    enum Listener : size_t { kEchoA, kEchoB, kEchoC, kFlood, kSink };

    void SetUp() override;
    void TearDown() override;

    // Opens the channel for a listener of the destination; its local port.
    uint16_t OpenChannel(Listener listener, ZELProxyChannelType type);
    // Every one of `accepted` sessions so far has ended, in the library,
    // the server and the destination, and the descriptors of both
    // processes are back where they were: this process at processFds.
    void ExpectAllSessionsEnded(size_t accepted, size_t processFds);
    size_t SessionsDestroyed() const;
    // The server's counters answer "sessions active 0 (detached 0)".
    bool ServerIdle();
    // Counted in the figures line.
    void Figures(size_t sessions, uint64_t bytes) {
        figureSessions_ += sessions;
        figureBytes_ += bytes;
    }

    static constexpr int kSettleMs = 60000;

    LoadSizes sizes{};
    RecordingLogger logger;
    std::unique_ptr<LoadDestination> destination;
    std::unique_ptr<ServerProcess> server;
    // This process's descriptors before the library was set up, and after.
    size_t startFds = 0;
    size_t initFds = 0;
    size_t serverStartFds = 0;

private:
    void StartSampling();
    void StopSampling();
    void PrintFigures();

    std::thread sampler_;
    std::atomic<bool> sampling_{false};
    std::atomic<size_t> peakFds_{0}, peakServerFds_{0};
    uint64_t serverPeakRssKb_ = 0;
    int64_t startMs_ = 0;
    int64_t wallMs_ = 0;
    size_t figureSessions_ = 0;
    uint64_t figureBytes_ = 0;
};

}  // namespace zeltest
