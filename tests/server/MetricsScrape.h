#pragma once

#include <map>
#include <string>
#include <vector>

namespace zeltest {

// What Debian's Prometheus client parser read: a scrape of a URL, or text.
struct ParsedMetrics {
    static constexpr int kParserMissing = 3;

    int exitCode = -1;  // 0: fetched and parsed
    int status = 0;     // HTTP status (URL only)
    std::string contentType;
    std::vector<std::string> families;            // "NAME TYPE HELP" in order, HELP as JSON
    std::map<std::string, double> samples;        // NAME{k="v",...} (labels sorted, JSON-quoted) -> value
    std::string output;                           // the parser's whole report, for failure messages

    // The sample's value; NaN (which equals nothing) when it is missing.
    double At(const std::string& key) const;
};

// Runs the parser (python3, stopped by its pid) on a URL, or on text.
ParsedMetrics ScrapeWithParser(const std::string& url);
ParsedMetrics ParseWithParser(const std::string& text);

// GET (or any request) on a raw loopback socket: everything until the
// server closes, "" when it does not within the bound.
std::string RawScrape(const std::string& ip, uint16_t port, const std::string& request, int timeoutMs = 5000);

}  // namespace zeltest
