#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace server {

// The Prometheus text exposition format (0.0.4), written family by family:
// HELP and TYPE once per family, then its samples, label values and help
// texts escaped.
class MetricsText {
public:
    using Labels = std::vector<std::pair<std::string, std::string>>;

    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // The family's HELP and TYPE lines, the first time it is named.
    void Family(const std::string& name, const char* type, const std::string& help);
    void Sample(const std::string& name, const Labels& labels, uint64_t value);
    void Sample(const std::string& name, const Labels& labels, int64_t value);
    void Sample(const std::string& name, const Labels& labels, double value);
    // A histogram family: cumulative counts for each bound, then the +Inf
    // count (which is also its _count), and the sum.
    void HistogramFamily(const std::string& name, const std::string& help, const std::vector<double>& bounds,
                         const std::vector<uint64_t>& cumulative, double sum);

    const std::string& Text() const { return text_; }

    // Backslash, double quote and line feed escaped.
    static std::string EscapeLabelValue(const std::string& value);
    // Backslash and line feed escaped.
    static std::string EscapeHelp(const std::string& help);
    // Shortest round trip of a float, or +Inf, -Inf, NaN.
    static std::string FormatValue(double value);

private:
    void Line(const std::string& name, const Labels& labels, const std::string& value);

    std::string text_;
    std::set<std::string> families_;
};

}  // namespace server
}  // namespace zel
