/*
 * Builds the exposition text by appending to text_ in the order of the calls. Family writes a
 * family's header once, remembering its name in families_, and the Sample overloads format their
 * value and leave the layout to Line. Nothing is regrouped, so a caller must name a family and
 * write all its samples before starting the next. Metric and label names go out as given; only
 * label values and help texts are escaped.
 */
#include "MetricsText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zel {
namespace server {
namespace {

// Below this every whole double is exact in %.0f and short enough to read.
constexpr double kWholeLimit = 1e15;

// One pass over the input, so the backslashes it adds are not escaped again. The text a"b becomes
// a\"b as a label value and stays as it is in a help text.
std::string Escape(const std::string& text, bool quote) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string MetricsText::EscapeLabelValue(const std::string& value) { return Escape(value, true); }

std::string MetricsText::EscapeHelp(const std::string& help) { return Escape(help, false); }

std::string MetricsText::FormatValue(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Enough for both formats: the longest is 17 digits with sign, point and an exponent such as
    // e-308, 24 characters and the terminator.
    char buffer[32];
    // Whole numbers in full ("10", not "1e+01"), as bucket bounds are read.
    if (value == std::floor(value) && std::fabs(value) < kWholeLimit) {
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
        return buffer;
    }
    // Otherwise the fewest digits that read back as the same double.
    for (int digits = 1; digits <= 17; ++digits) {
        // 0.1 stops at one digit and 0.25 at two. Seventeen digits are enough for any IEEE double,
        // so the loop ends with an exact text.
        std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    return buffer;
}

void MetricsText::Family(const std::string& name, const char* type, const std::string& help) {
    // A repeated name writes nothing, even if its type or help differs from the first.
    if (!families_.insert(name).second) return;
    text_ += "# HELP " + name + " " + EscapeHelp(help) + "\n";
    text_ += "# TYPE " + name + " " + type + "\n";
}

// Integers have their own overloads so that large counters print exactly; a double holds every
// whole number only up to 2^53.
void MetricsText::Sample(const std::string& name, const Labels& labels, uint64_t value) {
    Line(name, labels, std::to_string(value));
}

void MetricsText::Sample(const std::string& name, const Labels& labels, int64_t value) {
    Line(name, labels, std::to_string(value));
}

void MetricsText::Sample(const std::string& name, const Labels& labels, double value) {
    Line(name, labels, FormatValue(value));
}

void MetricsText::HistogramFamily(const std::string& name, const std::string& help, const std::vector<double>& bounds,
                                  const std::vector<uint64_t>& cumulative, double sum) {
    Family(name, "histogram", help);
    // Bounds {1, 5} with cumulative {2, 3, 4} give le="1" 2 and le="5" 3, then le="+Inf" 4 and a
    // count of 4. The counts must already be cumulative, as nothing is added up here.
    for (size_t i = 0; i < bounds.size() && i < cumulative.size(); ++i) {
        Line(name + "_bucket", {{"le", FormatValue(bounds[i])}}, std::to_string(cumulative[i]));
    }
    // The last entry is taken as the total, so cumulative should have one entry more than bounds,
    // for values above the last bound.
    const uint64_t count = cumulative.empty() ? 0 : cumulative.back();
    Line(name + "_bucket", {{"le", "+Inf"}}, std::to_string(count));
    Sample(name + "_sum", {}, sum);
    Sample(name + "_count", {}, count);
}

void MetricsText::Line(const std::string& name, const Labels& labels, const std::string& value) {
    text_ += name;
    // Without labels the braces are left out and the line is just name and value.
    if (!labels.empty()) {
        text_ += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) text_ += ',';
            text_ += labels[i].first + "=\"" + EscapeLabelValue(labels[i].second) + "\"";
        }
        text_ += '}';
    }
    text_ += ' ' + value + '\n';
}

}  // namespace server
}  // namespace zel
