/*
 * Runs a Python metrics parser as a child process and turns its line-by-line report into a
 * ParsedMetrics. Both parser entry points share one path: a URL goes in as the script's argument,
 * while text goes in on stdin with "-" as the argument. Input and report pass through temporary
 * files, which are removed once the child has ended and the report is read. The raw scrape
 * bypasses the parser and returns the bytes a socket received.
 */
#include "MetricsScrape.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

#include "support/LoopbackClient.h"
#include "support/PeerProcess.h"

namespace zeltest {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kParserTimeoutMs = 15000;

std::string TempFile(const std::string& content) {
    // A writable array, because mkstemp puts the created file's name in place of the X's. The
    // caller removes the file.
    char path[] = "/tmp/zel-metrics-test-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        (void)written;
        ::close(fd);
    }
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// exitCode stays -1 when the parser overruns its time; whatever it had written by then is still
// read.
ParsedMetrics RunParser(const std::string& argument, const std::string& stdinText) {
    ParsedMetrics parsed;
    if (!IsExecutable(kPython)) {
        parsed.exitCode = ParsedMetrics::kParserMissing;
        return parsed;
    }
    const std::string inputPath = TempFile(stdinText);
    const std::string outputPath = TempFile("");
    {
        PeerProcess::Options options;
        options.argv = {kPython, std::string(ZEL_SERVER_TEST_DIR) + "/scrape_metrics.py", argument};
        options.stdoutPath = outputPath;
        // Errors share the report's file, so they show up in output; the loop below ignores lines
        // of an unknown kind.
        options.stderrPath = outputPath;
        options.stdinPath = inputPath;
        PeerProcess python(options);
        if (python.WaitExit(kParserTimeoutMs)) parsed.exitCode = python.ExitCode();
    }  // stopped by its pid here if it overran
    parsed.output = ReadFile(outputPath);
    std::remove(inputPath.c_str());
    std::remove(outputPath.c_str());
    std::istringstream lines(parsed.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (kind == "status") {
            parsed.status = std::atoi(rest.c_str());
        } else if (kind == "content-type") {
            parsed.contentType = rest;
        } else if (kind == "family") {
            parsed.families.push_back(rest);
        } else if (kind == "sample") {
            // Label values may hold spaces, so the value starts after the last one: x{k="a b"} 3
            // gives the key x{k="a b"} and 3.
            const size_t space = rest.rfind(' ');
            parsed.samples[rest.substr(0, space)] = std::strtod(rest.c_str() + space + 1, nullptr);
        }
    }
    return parsed;
}

}  // namespace

double ParsedMetrics::At(const std::string& key) const {
    const auto found = samples.find(key);
    return found == samples.end() ? std::nan("") : found->second;
}

ParsedMetrics ScrapeWithParser(const std::string& url) { return RunParser(url, ""); }

ParsedMetrics ParseWithParser(const std::string& text) { return RunParser("-", text); }

std::string RawScrape(const std::string& ip, uint16_t port, const std::string& request, int timeoutMs) {
    LoopbackClient client(ip, port);
    // A failed connection or write also gives "", the same as a timeout.
    if (!client.Connected() || !client.WriteAll(request)) return "";
    std::string answer;
    return client.ReadUntilEof(answer, timeoutMs) ? answer : "";
}

}  // namespace zeltest
