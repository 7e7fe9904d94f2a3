/*
 * Times single echo round trips on one connection and prints the median and 99th percentile in
 * microseconds. RunRtt puts the destination in echo mode, runs untimed warm-up rounds, then times
 * each round separately and sorts the results for Percentile.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Protocol.h"
#include "Socket.h"
#include "Tests.h"

namespace loadgen {
namespace {

constexpr int kWarmupRounds = 500;

// Nearest-rank percentile of an ascending, non-empty list. With 150 samples, 0.99 gives 148.5,
// rounded up to rank 149, index 148; a fraction of 0 is clamped to the first element.
double Percentile(const std::vector<double>& sorted, double fraction) {
    const std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * sorted.size()));
    return sorted[rank == 0 ? 0 : rank - 1];
}

void RoundTrip(int fd, std::vector<char>& out, std::vector<char>& in) {
    WriteAll(fd, out.data(), out.size());
    ReadExact(fd, in.data(), in.size());
}

}  // namespace

int RunRtt(const std::string& to, std::size_t size, int count) {
    const Fd connection = Connect(ParseEndpoint(to));
    AwaitGreeting(connection.Get());
    const Header header = MakeHeader(Mode::Echo, 0);
    WriteAll(connection.Get(), &header, sizeof header);

    std::vector<char> out(size), in(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + 1);
    for (int i = 0; i < kWarmupRounds; ++i) RoundTrip(connection.Get(), out, in);

    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Consecutive rounds differ in their first byte, so a leftover reply from the round before
        // fails the comparison.
        out[0] = static_cast<char>(i);
        const auto sent = std::chrono::steady_clock::now();
        RoundTrip(connection.Get(), out, in);
        // The clock is read before the comparison, which therefore stays out of the sample.
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
        if (std::memcmp(out.data(), in.data(), size) != 0) throw std::runtime_error("echo differs from what was sent");
    }
    std::sort(micros.begin(), micros.end());
    std::printf("p50_us=%.2f p99_us=%.2f\n", Percentile(micros, 0.50), Percentile(micros, 0.99));
    return 0;
}

}  // namespace loadgen
