/*
 * Checks the traffic figures from the counters to the bytes written on the diagnostics stream.
 * TrafficMeter adds up the counts, TrafficReport turns two samples into a line when its interval
 * is over, and the line goes out through StderrSink, as a live line on a terminal or through the
 * logger elsewhere. A pipe stands in for the stream, so that the tests can compare the exact
 * output. The time is handed to Tick as a number, so no test has to wait.
 */
#include "TrafficMeter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "StderrLogger.h"
#include "StderrSink.h"

namespace zelforward {
namespace {

// A diagnostics stream whose bytes the test reads back.
class CapturedStream {
public:
    CapturedStream() {
        // Non-blocking, so that Take returns an empty string when nothing was written instead of
        // waiting.
        EXPECT_EQ(::pipe2(fds_, O_NONBLOCK), 0);
    }
    ~CapturedStream() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int WriteEnd() const { return fds_[1]; }
    std::string Take() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int fds_[2] = {-1, -1};
};

// The logger takes a va_list, as a library callback would pass it; this turns ordinary arguments
// into one.
void Log(StderrLogger& logger, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logger.log(level, "ZEL", format, args);
    va_end(args);
}

TEST(TrafficLineTest, BytesInReadableUnits) {
    // The units step by 1024, and values below 1024 have no decimal. TiB is the largest unit, so 5
    // * 2^50 bytes come out as 5120.0 TiB.
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.0 KiB"},
                 {1536, "1.5 KiB"},
                 {52428800, "50.0 MiB"},
                 {3ull << 30, "3.0 GiB"},
                 {5ull << 40, "5.0 TiB"},
                 {5ull << 50, "5120.0 TiB"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FormatBytes(c.bytes), c.text);
    }
}

TEST(TrafficLineTest, RatesOverTheSpanBetweenSamples) {
    // In the 2 seconds from 10000 to 12000 ms, 2048 bytes are sent, which is 1.0 KiB/s, and 10 MiB
    // received, which is 5.0 MiB/s. The sent total of 3048 bytes rounds to 3.0 KiB.
    TrafficSample before{1000, 0, 10000};
    TrafficSample now{1000 + 2048, 10 * 1048576, 12000};
    EXPECT_EQ(FormatTrafficLine(now, before), "traffic: sent 3.0 KiB (1.0 KiB/s), received 10.0 MiB (5.0 MiB/s)");
    // A sample compared with itself spans no time, so a dash replaces the rate and nothing is
    // divided by zero.
    EXPECT_EQ(FormatTrafficLine(now, now), "traffic: sent 3.0 KiB (-), received 10.0 MiB (-)");
}

TEST(TrafficLineTest, MeterAddsTheLibraryCounts) {
    TrafficMeter meter;
    meter.AddSent(1040);
    meter.AddSent(40);
    // Each count fits in 32 bits but their sum does not, so the total has to be kept in a wider
    // type.
    meter.AddReceived(4000000000u);
    meter.AddReceived(4000000000u);
    const TrafficSample sample = meter.Sample(7);
    EXPECT_EQ(sample.sent, 1080u);
    EXPECT_EQ(sample.received, 8000000000ull);  // beyond 32 bits
    EXPECT_EQ(sample.atMs, 7);
}

TEST(TrafficLineTest, TerminalGetsALiveLineEverySecond) {
    CapturedStream stream;
    StderrSink sink(stream.WriteEnd(), true);
    StderrLogger logger(sink, false);
    TrafficMeter meter;
    TrafficReport report(meter, logger, sink, true);
    // The first tick only sets the starting point; the intervals count from it.
    report.Tick(0);
    meter.AddReceived(2048);
    report.Tick(500);
    EXPECT_EQ(stream.Take(), "");
    report.Tick(1000);
    // The carriage return and the erase sequence clear the old line in place. There is no newline
    // at the end, so the next update can overwrite this one.
    EXPECT_EQ(stream.Take(), "\r\033[Ktraffic: sent 0 B (0 B/s), received 2.0 KiB (2.0 KiB/s)");
    // A log line lands above the live line, which is drawn again below it.
    Log(logger, 2, "session(%s:%u) closed", "127.0.0.1", 5000u);
    const std::string out = stream.Take();
    // The live line is erased first; otherwise the log text would be appended to it.
    EXPECT_EQ(out.rfind("\r\033[K", 0), 0u);
    EXPECT_NE(out.find("WARN  ZEL session(127.0.0.1:5000) closed\n"), std::string::npos);
    EXPECT_NE(out.find("\ntraffic: sent 0 B"), std::string::npos);
    sink.EndLive();
    // Ending the live line moves to a fresh line, so later output does not continue on it.
    EXPECT_EQ(stream.Take(), "\n");
}

TEST(TrafficLineTest, OtherStreamsGetAPeriodicLineOnlyWhenBytesMoved) {
    CapturedStream stream;
    StderrSink sink(stream.WriteEnd(), false);
    StderrLogger logger(sink, false);
    TrafficMeter meter;
    TrafficReport report(meter, logger, sink, true);
    report.Tick(0);
    meter.AddSent(1024);
    // One millisecond short of the 10 second interval, so nothing may appear yet.
    report.Tick(9999);
    EXPECT_EQ(stream.Take(), "");
    report.Tick(10000);
    const std::string line = stream.Take();
    // 1024 bytes over 10 seconds are 102.4 bytes per second, shown as 102.
    EXPECT_NE(line.find("INFO  zel-forward traffic: sent 1.0 KiB (102 B/s), received 0 B (0 B/s)\n"),
              std::string::npos)
        << line;
    // Control characters would only clutter a log file, so the line must come without the carriage
    // return used on a terminal.
    EXPECT_EQ(line.find('\r'), std::string::npos);
    report.Tick(20000);
    EXPECT_EQ(stream.Take(), "");  // nothing moved
    sink.Live("ignored off a terminal");
    EXPECT_EQ(stream.Take(), "");
}

TEST(TrafficLineTest, DisabledReportWritesNothing) {
    CapturedStream stream;
    StderrSink sink(stream.WriteEnd(), true);
    StderrLogger logger(sink, false);
    TrafficMeter meter;
    TrafficReport report(meter, logger, sink, false);
    report.Tick(0);
    meter.AddSent(1);
    report.Tick(5000);
    EXPECT_EQ(stream.Take(), "");
}

TEST(StderrLoggerTest, InformationLinesOnlyWhenVerbose) {
    for (bool verbose : {false, true}) {
        CapturedStream stream;
        StderrSink sink(stream.WriteEnd(), false);
        StderrLogger logger(sink, verbose);
        Log(logger, 1, "proxy init channel(%s:%u--%s:%u) succ", "127.0.0.1", 4000u, "127.0.0.2", 80u);
        logger.Report(StderrLogger::kInfo, "own detail");
        Log(logger, 3, "error %d", 7);
        // A notice carries the INFO label but is written even when the logger is not verbose,
        // unlike Report with kInfo.
        logger.Notice("listening on 127.0.0.1:8080");
        const std::string out = stream.Take();
        EXPECT_EQ(out.find("succ") != std::string::npos, verbose);
        EXPECT_EQ(out.find("own detail") != std::string::npos, verbose);
        EXPECT_NE(out.find(" ERROR ZEL error 7\n"), std::string::npos);
        EXPECT_NE(out.find(" INFO  zel-forward listening on 127.0.0.1:8080\n"), std::string::npos);
    }
}

TEST(StderrLoggerTest, LinesCarryDateTimeAndLongTextsSurvive) {
    CapturedStream stream;
    StderrSink sink(stream.WriteEnd(), false);
    StderrLogger logger(sink, true);
    // Long enough to overrun a formatting buffer of one or two KiB, so a cut text would be
    // noticed.
    const std::string longText(3000, 'x');
    Log(logger, 2, "%s", longText.c_str());
    const std::string out = stream.Take();
    // "YYYY-MM-DD HH:MM:SS.mmm "
    ASSERT_GT(out.size(), 24u);
    EXPECT_EQ(out[4], '-');
    EXPECT_EQ(out[10], ' ');
    EXPECT_EQ(out[13], ':');
    EXPECT_EQ(out[19], '.');
    EXPECT_NE(out.find("WARN  ZEL " + longText + "\n"), std::string::npos);
}

TEST(StderrLoggerTest, FormatLogLineIsLocalTimeWithMilliseconds) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 86400000 ms are one full day, which gives January 2nd; 3723045 ms are 1 hour, 2 minutes, 3
    // seconds and 45 milliseconds. The zone is set to UTC above because the function prints local
    // time.
    EXPECT_EQ(FormatLogLine(86400000LL + 3723045, 2, "ZEL", "text"), "1970-01-02 01:02:03.045 WARN  ZEL text");
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace zelforward
