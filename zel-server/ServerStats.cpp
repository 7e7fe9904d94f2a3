/*
 * Turns the shared atomics of ServerStats into text in two forms: one log line for people and a
 * Prometheus page for scrapes. Both read the atomics without a lock, so a report can mix counts
 * from slightly different moments while other threads go on adding. The per-reason arrays are
 * indexed by enum value, and the name tables here follow the same order to label them.
 */
#include "ServerStats.h"

#include <vector>

#include "MetricsText.h"
#include "log/LogUtil.h"

namespace zel {
namespace server {
namespace {

// Label values, in the order of the enums.
constexpr std::array<const char*, kRefusalCount> kRefusalNames = {
    "allow_list", "token", "bounds", "bad_init", "init_timeout", "unreachable", "resume"};
// Metrics() pairs entry i with ends[i], so a new SessionEnd needs its name at the enumerator's
// position and a higher kSessionEndCount. An entry left out would be a null pointer.
constexpr std::array<const char*, kSessionEndCount> kEndNames = {"closed", "finished", "resume_window", "data_lost"};

// The cast gives the exact type %llu expects: uint64_t is unsigned long on some platforms, and a
// printf-style call does not convert its arguments.
unsigned long long U(const std::atomic<uint64_t>& counter) {
    return static_cast<unsigned long long>(counter.load(std::memory_order_relaxed));
}

long long S(const std::atomic<int64_t>& gauge) { return static_cast<long long>(gauge.load(std::memory_order_relaxed)); }

}  // namespace

std::string ServerStats::Line() const {
    const auto refused = [this](Refusal reason) { return static_cast<unsigned long long>(RefusedFor(reason)); };
    const auto ended = [this](SessionEnd reason) { return static_cast<unsigned long long>(EndedFor(reason)); };
    // Read before the sum below. Refused() only adds, so the later sum is at least this large and
    // turnedAway - badInit cannot wrap below zero. With token 3, bad init 2 and init timeout 1 the
    // sum is 6, badInit is 3, and the line shows refused 3.
    const unsigned long long badInit = refused(Refusal::kBadInit) + refused(Refusal::kInitTimeout);
    unsigned long long turnedAway = 0;
    for (const auto& counter : refusals) turnedAway += U(counter);
    // The entries are running totals, so the last one serves as the number of init-acks.
    const std::vector<uint64_t> initAcks = initAck.Cumulative();
    return FormatString(
        "stats: sessions active %lld (detached %lld), total %llu, resumed %llu, refused %llu, bad init %llu; "
        "bytes from clients %llu, to clients %llu; connections accepted %llu, refused: allow list %llu, token %llu, "
        "bounds %llu, bad init %llu, init timeout %llu, unreachable %llu, resume %llu; sessions ended: closed %llu, "
        "finished %llu, resume window %llu, data lost %llu; resent %llu bytes; held: history %lld, queued %lld, "
        "unacknowledged %lld bytes; init-acks %llu in %.3f s",
        S(sessionsActive), S(sessionsDetached), U(sessionsTotal), U(resumes), turnedAway - badInit, badInit,
        U(bytesFromClients), U(bytesToClients), U(accepted), refused(Refusal::kAllowList), refused(Refusal::kToken),
        refused(Refusal::kBounds), refused(Refusal::kBadInit), refused(Refusal::kInitTimeout),
        refused(Refusal::kUnreachable), refused(Refusal::kResume), ended(SessionEnd::kClosed),
        ended(SessionEnd::kFinished), ended(SessionEnd::kResumeWindow), ended(SessionEnd::kDataLost), U(resentBytes),
        S(historyBytes), S(queuedBytes), S(unacknowledgedBytes), static_cast<unsigned long long>(initAcks.back()),
        initAck.SumSeconds());
}

// Each family is declared once, with type and help, before its samples: the text format wants all
// samples of a family together under that header. The refusal family here includes bad_init and
// init_timeout, which the first refused figure in Line() leaves out.
std::string ServerStats::Metrics() const {
    MetricsText text;
    const auto gauge = [&text](const char* name, const char* help, const std::atomic<int64_t>& value) {
        text.Family(name, "gauge", help);
        text.Sample(name, {}, static_cast<int64_t>(value.load(std::memory_order_relaxed)));
    };
    const auto counter = [&text](const char* name, const char* help, const std::atomic<uint64_t>& value) {
        text.Family(name, "counter", help);
        text.Sample(name, {}, value.load(std::memory_order_relaxed));
    };
    gauge("zel_server_sessions_open", "Sessions open, attached or waiting for a resume.", sessionsActive);
    gauge("zel_server_sessions_waiting", "Resumable sessions that lost their tunnel connection and wait for a resume.",
          sessionsDetached);
    counter("zel_server_sessions_opened_total", "Sessions opened.", sessionsTotal);

    const char* ended = "zel_server_sessions_ended_total";
    text.Family(ended, "counter", "Sessions ended, by reason.");
    // One sample per reason, zeros included, so each series exists from the first scrape; i = 2
    // gives the reason resume_window.
    for (size_t i = 0; i < kSessionEndCount; ++i) {
        text.Sample(ended, {{"reason", kEndNames[i]}}, ends[i].load(std::memory_order_relaxed));
    }
    counter("zel_server_connections_accepted_total", "Tunnel connections accepted.", accepted);
    const char* refused = "zel_server_connections_refused_total";
    text.Family(refused, "counter", "Tunnel connections refused or closed before a session, by reason.");
    for (size_t i = 0; i < kRefusalCount; ++i) {
        text.Sample(refused, {{"reason", kRefusalNames[i]}}, refusals[i].load(std::memory_order_relaxed));
    }

    const char* bytes = "zel_server_bytes_total";
    text.Family(bytes, "counter", "Bytes relayed, by direction.");
    text.Sample(bytes, {{"direction", "from_clients"}}, bytesFromClients.load(std::memory_order_relaxed));
    text.Sample(bytes, {{"direction", "to_clients"}}, bytesToClients.load(std::memory_order_relaxed));
    counter("zel_server_resumes_total", "Sessions resumed on a new tunnel connection.", resumes);
    counter("zel_server_resent_bytes_total", "Bytes sent to clients again after a resume.", resentBytes);

    gauge("zel_server_history_bytes", "Bytes sessions keep for a resend.", historyBytes);
    gauge("zel_server_queued_bytes", "Bytes read and waiting to be written on.", queuedBytes);
    gauge("zel_server_unacknowledged_bytes",
          "Bytes the tunnel connections' kernels held unacknowledged at their last write.", unacknowledgedBytes);

    const std::vector<double> bounds(Histogram::kBounds.begin(), Histogram::kBounds.end());
    text.HistogramFamily("zel_server_init_ack_seconds", "Time from a complete init message to its init-ack.", bounds,
                         initAck.Cumulative(), initAck.SumSeconds());
    return text.Text();
}

}  // namespace server
}  // namespace zel
