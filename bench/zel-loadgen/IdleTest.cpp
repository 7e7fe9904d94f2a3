/*
 * Opens the sessions one by one, holds them without traffic until SIGUSR1 arrives, then counts how
 * many still echo a byte. The exit code is 0 only if all of them do.
 */
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <pthread.h>

#include "Socket.h"
#include "Tests.h"

namespace loadgen {

// Defined in SetupTest.cpp and declared in no header, so the two signatures must be kept in step
// by hand.
Fd OpenProvenSession(const Endpoint& to);

namespace {

bool StillAnswers(int fd) {
    try {
        const char byte = 'y';
        WriteAll(fd, &byte, 1);
        char echoed = 0;
        ReadExact(fd, &echoed, 1);
        return echoed == byte;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

int RunIdle(const std::string& to, int count) {
    // SIGUSR1 ends the holding period; it is taken with sigwait, not a handler.
    sigset_t release;
    sigemptyset(&release);
    sigaddset(&release, SIGUSR1);
    // Blocked before the ready line is printed, so a signal that comes early stays pending for
    // sigwait instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &release, nullptr);

    const Endpoint endpoint = ParseEndpoint(to);
    std::vector<Fd> sessions;
    sessions.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) sessions.push_back(OpenProvenSession(endpoint));
    std::printf("ready=%d\n", count);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&release, &signal);
    int alive = 0;
    for (const Fd& session : sessions) alive += StillAnswers(session.Get()) ? 1 : 0;
    std::printf("alive=%d\n", alive);
    return alive == count ? 0 : 1;
}

}  // namespace loadgen
