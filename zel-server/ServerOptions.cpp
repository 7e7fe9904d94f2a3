/*
 * Turns the command line, and the config file it may name, into a filled ServerOptions or an error
 * text. Both sources become one list of flag, value and origin: file entries that the command line
 * also gives are dropped, and what remains runs through a table of handlers that check and store
 * each value. Bounds still at 0 are then derived from the descriptor limit and the history size,
 * so that step has to come last. An empty string means success at each stage; values stored before
 * a failure stay in the options.
 */
#include "ServerOptions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>

#include "SessionStore.h"
#include "TextFile.h"

namespace zel {
namespace server {
namespace {

using boost::asio::ip::tcp;

// One year, 31,536,000 seconds, which in milliseconds stays far inside int64_t.
constexpr double kMaxSeconds = 86400.0 * 365;
constexpr uint64_t kMaxThreads = 256;
// Descriptors kept out of the bounds' share: listeners, the log, closers.
constexpr uint64_t kReservedDescriptors = 32;
// Ceiling for a bound, given or derived; it also stands in for a descriptor limit that is infinite
// or cannot be read.
constexpr uint64_t kMaxBound = 1000000;
// What the kernel may hold unacknowledged on a resumable session's tunnel
// connection on top of the history, by default, and at least.
constexpr size_t kDefaultUnacknowledged = 768 * 1024;
constexpr size_t kMinUnacknowledged = 64 * 1024;

// Fractions are accepted and rounded to the nearest millisecond: "1.5" gives 1500 and "0.0004"
// gives 0.
bool ParseSeconds(const std::string& text, std::chrono::milliseconds& out) {
    char* rest = nullptr;
    const double seconds = std::strtod(text.c_str(), &rest);
    // The test is !(seconds >= 0) because strtod accepts "nan", for which every comparison is
    // false; "inf" fails the upper limit. An empty text needs its own check, since strtod then
    // leaves rest at the terminator just as after a complete parse.
    if (text.empty() || *rest != '\0' || !(seconds >= 0) || seconds > kMaxSeconds) return false;
    out = std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
    return true;
}

// Takes digits only, so a sign or leading space that strtoull would accept is refused. Eighteen
// digits are less than 2^63, so the conversion cannot overflow. Leading zeros count towards the
// 18.
bool ParseCount(const std::string& text, uint64_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return false;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// 0 is refused because a bound of 0 means "not given" to ResolveBounds, which would replace it
// with a default.
bool ParseBound(const std::string& text, size_t& out) {
    uint64_t n = 0;
    if (!ParseCount(text, n) || n < 1 || n > kMaxBound) return false;
    out = static_cast<size_t>(n);
    return true;
}

// "ADDR:PORT" or "[IPv6]:PORT".
bool ParseEndpoint(const std::string& text, tcp::endpoint& out) {
    // The last colon separates the port, so an IPv6 address keeps its own: "[::1]:7000" splits
    // into "[::1]" and "7000".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    // make_address wants an IPv6 address without the brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    uint64_t port = 0;
    if (!ParseCount(text.substr(colon + 1), port) || port > 65535) return false;
    boost::system::error_code ec;
    // Only numeric addresses parse, with no name lookup, so "localhost:7000" is refused, as is
    // ":7000" with its empty host.
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec) return false;
    out = tcp::endpoint(address, static_cast<uint16_t>(port));
    return true;
}

// "PORT" (on 127.0.0.1), "ADDR:PORT" or "[IPv6]:PORT".
bool ParseMetricsEndpoint(const std::string& text, tcp::endpoint& out) {
    uint64_t port = 0;
    if (ParseCount(text, port)) {
        if (port > 65535) return false;
        out = tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
        return true;
    }
    return ParseEndpoint(text, out);
}

// Reads the soft limit, the one in force when the process opens a descriptor.
uint64_t DescriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxBound;
    return static_cast<uint64_t>(limit.rlim_cur);
}

// A session takes two descriptors (tunnel and destination), so the defaults
// keep the bounds within the descriptors the process may open: a flood meets
// a bound before accept runs out of descriptors for everyone.
std::string ResolveBounds(ServerOptions& options) {
    // Raising the limit to at least 64 before subtracting keeps the unsigned result from wrapping:
    // a limit of 10 still leaves a budget of 32. A limit of 1024 leaves 992, which gives 496
    // sessions, 496 pending inits and 248 connections per source.
    const uint64_t budget = std::max<uint64_t>(DescriptorLimit(), 2 * kReservedDescriptors) - kReservedDescriptors;
    const auto fill = [](size_t& bound, uint64_t value) {
        // Only a bound still at 0 is filled, so a given value stands even when it exceeds the
        // budget.
        if (bound == 0) bound = static_cast<size_t>(std::clamp<uint64_t>(value, 1, kMaxBound));
    };
    fill(options.maxSessions, budget / 2);
    fill(options.maxInitPending, budget / 2);
    fill(options.maxPerSource, budget / 4);
    // With the default history this is 307200 + 786432 = 1093632 bytes.
    if (options.maxSessionBytes == 0) options.maxSessionBytes = options.historyBytes + kDefaultUnacknowledged;
    // The derived value passes by construction, so this can only reject a given one. With the
    // default history the smallest accepted value is 307200 + 65536 = 372736.
    if (options.maxSessionBytes < options.historyBytes + kMinUnacknowledged) {
        return "--max-session-bytes must be at least --history-bytes + " + std::to_string(kMinUnacknowledged);
    }
    return "";
}

}  // namespace

unsigned DefaultThreads() {
    // 0 when the count is unknown.
    const uint64_t cores = std::thread::hardware_concurrency();
    // Held to 1 to kMaxThreads, the same range that --threads accepts.
    return static_cast<unsigned>(std::min<uint64_t>(std::max<uint64_t>(cores, 1), kMaxThreads));
}

// The defaults in this text are written out by hand. A change to a default in ServerOptions, to
// kDefaultUnacknowledged or to the shares in ResolveBounds has to be repeated here.
const char* ServerUsage() {
    return "usage: zel-server --listen ADDR:PORT [--listen ADDR:PORT ...] [options]\n"
           "       zel-server --config FILE [options]\n"
           "\n"
           "The tunnel server: accepts tunnel connections, connects each session to the\n"
           "destination its init message names, and relays bytes both ways; sessions that\n"
           "are not direct survive a dropped tunnel connection and are resumed.\n"
           "\n"
           "  --config FILE            read options from FILE: one 'key = value' a line,\n"
           "                           the key a long option without its dashes (listen =\n"
           "                           0.0.0.0:7000), repeatable keys repeated; lines\n"
           "                           starting with # are comments. An option on the\n"
           "                           command line replaces the file's lines for it.\n"
           "  --listen ADDR:PORT       address to accept tunnel connections on (IPv4, or\n"
           "                           [IPv6]:PORT); may be given several times; port 0\n"
           "                           takes a free port (logged)\n"
           "  --allow CIDR[:PORTS]     admit destinations in CIDR, optionally only PORTS\n"
           "                           (22 | 8000-8100 | 22,443); may be repeated.\n"
           "                           Without any rule every destination is refused.\n"
           "  --token-file FILE        accept a first connect only when its init extra data\n"
           "                           equals the file's content (a final newline dropped)\n"
           "  --resume-window SECONDS  how long a detached session waits for its client\n"
           "                           (default 60)\n"
           "  --history-bytes N        bytes sent to a client kept for a resend (default\n"
           "                           307200)\n"
           "  --init-timeout SECONDS   a connection must deliver its init within this time\n"
           "                           (default 10); also a metrics scrape's bound\n"
           "  --connect-timeout SECONDS  bound on connecting a destination (default 10)\n"
           "  --max-init-bytes N       largest init message body accepted (default 4096)\n"
           "  --stats-interval SECONDS log the counters this often (default: only on SIGUSR1)\n"
           "  --metrics [ADDR:]PORT    serve the counters for Prometheus at\n"
           "                           http://ADDR:PORT/metrics (ADDR: 127.0.0.1 unless\n"
           "                           given; [IPv6]:PORT; port 0 takes a free port,\n"
           "                           logged); default: off\n"
           "  --max-sessions N         sessions open at once (default: half the descriptor\n"
           "                           limit)\n"
           "  --max-per-source N       tunnel connections from one address at once\n"
           "                           (default: a quarter of the descriptor limit)\n"
           "  --max-init-pending N     connections still in their init exchange (default:\n"
           "                           half the descriptor limit)\n"
           "  --max-session-bytes N    bytes a resumable session holds for a resend: the\n"
           "                           history plus what the kernel has not had\n"
           "                           acknowledged (default: --history-bytes + 786432)\n"
           "  --threads N              event-loop threads (default: one per core)\n"
           "  --dead-peer SECONDS      a tunnel connection whose client vanished without a\n"
           "                           word (idle or with bytes unacknowledged) fails within\n"
           "                           this bound, by TCP keepalive and user timeout; 0: off\n"
           "                           (default 30)\n"
           "  --instance NAME          start every session id with NAME and a '.', so that a\n"
           "                           load balancer can send a resume to the server that\n"
           "                           holds the session (1 to 32 of A-Z a-z 0-9 _ -)\n"
           "  --verbose, -v            also log debug lines\n"
           "  --fault-drop-after BYTES FAULT INJECTION, for tests and demos: drop the tunnel\n"
           "                           connection of each session once, after it relayed\n"
           "                           BYTES bytes (both directions counted)\n"
           "  --help, -h               this text\n"
           "\n"
           "Logs go to stderr. SIGUSR1 logs the counters. SIGHUP reloads the allow rules\n"
           "and the token: the config file and the token file are read again, and what\n"
           "they say applies to each new connection, a resume included, while open\n"
           "sessions go on; a bad file keeps the rules in force. SIGINT or SIGTERM shut\n"
           "down.\n";
}

namespace {

using Handler = std::function<bool(const std::string&)>;

// Every option that takes a value, by its long flag; a config file's keys
// are these names without the dashes.
std::map<std::string, Handler> ValueHandlers(ServerOptions& options, std::string& ruleError) {
    // The handlers hold references to options and ruleError, so the map must not outlive either.
    // Each returns false for a bad value. --listen and --allow append, while the other handlers
    // overwrite, so the last value given wins.
    return {
        {"--listen", [&](const std::string& v) {
             tcp::endpoint endpoint;
             if (!ParseEndpoint(v, endpoint)) return false;
             options.listen.push_back(endpoint);
             return true;
         }},
        {"--allow", [&](const std::string& v) {
             // ruleError is handed on so that Apply can show a specific text, when there is one,
             // in place of the general "bad value" message.
             auto rule = ParseAllowRule(v, ruleError);
             if (rule) options.allow.push_back(*rule);
             return rule.has_value();
         }},
        {"--token-file", [&](const std::string& v) { options.tokenFile = v; return !v.empty(); }},
        {"--metrics", [&](const std::string& v) {
             tcp::endpoint endpoint;
             if (!ParseMetricsEndpoint(v, endpoint)) return false;
             options.metrics = endpoint;
             return true;
         }},
        {"--resume-window", [&](const std::string& v) { return ParseSeconds(v, options.resumeWindow); }},
        {"--init-timeout", [&](const std::string& v) { return ParseSeconds(v, options.initTimeout); }},
        {"--connect-timeout", [&](const std::string& v) { return ParseSeconds(v, options.connectTimeout); }},
        {"--stats-interval", [&](const std::string& v) { return ParseSeconds(v, options.statsInterval); }},
        {"--history-bytes", [&](const std::string& v) {
             uint64_t n = 0;
             // At most 1 GiB; 0 is accepted.
             if (!ParseCount(v, n) || n > (1u << 30)) return false;
             options.historyBytes = static_cast<size_t>(n);
             return true;
         }},
        {"--max-init-bytes", [&](const std::string& v) {
             uint64_t n = 0;
             if (!ParseCount(v, n) || n < 64 || n > 65535) return false;
             options.maxInitBytes = static_cast<size_t>(n);
             return true;
         }},
        {"--max-sessions", [&](const std::string& v) { return ParseBound(v, options.maxSessions); }},
        {"--max-per-source", [&](const std::string& v) { return ParseBound(v, options.maxPerSource); }},
        {"--max-init-pending", [&](const std::string& v) { return ParseBound(v, options.maxInitPending); }},
        {"--max-session-bytes", [&](const std::string& v) {
             uint64_t n = 0;
             // The limit is 2 GiB, and the unsigned literal keeps the shift from overflowing an
             // int. It is twice the largest history, so any accepted --history-bytes leaves room
             // for a valid value here. 0 is refused because it stands for "derive it".
             if (!ParseCount(v, n) || n == 0 || n > (1u << 31)) return false;
             options.maxSessionBytes = static_cast<size_t>(n);
             return true;
         }},
        {"--threads", [&](const std::string& v) {
             uint64_t n = 0;
             if (!ParseCount(v, n) || n < 1 || n > kMaxThreads) return false;
             options.threads = static_cast<unsigned>(n);
             return true;
         }},
        {"--dead-peer", [&](const std::string& v) {
             uint64_t n = 0;
             // 0 passes, as the value that turns the detection off.
             if (!ParseCount(v, n) || n > DeadPeerDetection::kMaxBoundSeconds) return false;
             options.deadPeerSeconds = static_cast<uint32_t>(n);
             return true;
         }},
        {"--instance", [&](const std::string& v) {
             options.instance = v;
             return IsValidInstanceName(v);
         }},
        {"--fault-drop-after", [&](const std::string& v) {
             // 0 is refused because it already means that no fault is injected.
             return ParseCount(v, options.faultDropAfter) && options.faultDropAfter > 0;
         }},
    };
}

// Kept out of the handler table because it takes no value on the command line.
constexpr const char* kVerboseFlag = "--verbose";
constexpr const char* kConfigFlag = "--config";
constexpr const char* kConfigKey = "config";

// One option as given: its long flag, its value, and (for a config file's
// line) where it stands, "FILE:LINE".
struct GivenOption {
    std::string flag;
    std::string value;
    // Empty for the command line; Apply tells the two sources apart by this.
    std::string origin;
};

// In a config file a switch takes a yes or no.
bool ParseSwitch(const std::string& text, bool& out) {
    // The match is exact, so "Yes" or "on" is refused, and out then keeps its value.
    if (text == "yes" || text == "true" || text == "1") {
        out = true;
        return true;
    }
    if (text == "no" || text == "false" || text == "0") {
        out = false;
        return true;
    }
    return false;
}

// The command line's options in order; "" or the error text.
std::string CommandLineOptions(const std::vector<std::string>& args, std::vector<GivenOption>& given,
                               std::string& configPath, bool& help) {
    // The table is built here only for its keys. No handler runs, so scratch stays at its defaults
    // and the values are checked later, in Apply.
    ServerOptions scratch;
    std::string unused;
    const std::map<std::string, Handler> known = ValueHandlers(scratch, unused);
    const std::map<std::string, std::string> shortForms = {{"-v", kVerboseFlag}, {"-h", "--help"}};
    for (size_t i = 0; i < args.size(); ++i) {
        const auto shortForm = shortForms.find(args[i]);
        // Short forms become long flags here, so Merge and Apply can compare by one spelling.
        const std::string arg = shortForm == shortForms.end() ? args[i] : shortForm->second;
        // Ends the scan at once: arguments after it are not looked at, though an error in an
        // earlier one is reported first.
        if (arg == "--help") {
            help = true;
            return "";
        }
        if (arg == kVerboseFlag) {
            // The switch gets the value a config file would spell out, so Apply treats both
            // sources alike.
            given.push_back({arg, "yes", ""});
            continue;
        }
        if (known.count(arg) == 0 && arg != kConfigFlag) return "unknown option '" + arg + "'";
        if (i + 1 >= args.size()) return "option " + arg + " needs a value";
        if (arg == kConfigFlag) {
            // A repeated --config replaces the earlier path; only one file is read.
            configPath = args[++i];
            if (configPath.empty()) return "bad value '' for --config";
            continue;
        }
        // The next argument is the value whatever it looks like: in "--listen --verbose" the value
        // is "--verbose", which Apply then refuses as an endpoint.
        given.push_back({arg, args[++i], ""});
    }
    return "";
}

// A flag given on the command line replaces what the file says for it
// (every line of it, for a repeatable one).
std::vector<GivenOption> Merge(std::vector<GivenOption> fromFile, const std::vector<GivenOption>& fromCommandLine) {
    // With two listen lines in the file and one --listen on the command line, only the latter
    // remains; flags the command line does not mention keep all their file lines.
    std::set<std::string> overridden;
    for (const GivenOption& option : fromCommandLine) overridden.insert(option.flag);
    fromFile.erase(std::remove_if(fromFile.begin(), fromFile.end(),
                                  [&](const GivenOption& option) { return overridden.count(option.flag) != 0; }),
                   fromFile.end());
    fromFile.insert(fromFile.end(), fromCommandLine.begin(), fromCommandLine.end());
    return fromFile;
}

std::string Apply(const std::vector<GivenOption>& given, ServerOptions& options) {
    // Declared before the table, whose --allow handler writes to it through a reference.
    std::string ruleError;
    const std::map<std::string, Handler> withValue = ValueHandlers(options, ruleError);
    for (const GivenOption& option : given) {
        const bool fromFile = !option.origin.empty();
        const std::string where = fromFile ? option.origin + ": " : "";
        // Messages name an option as the user wrote it: "listen" for a file, "--listen" for the
        // command line. File entries get their two dashes in ParseServerOptions, so cutting two
        // characters is valid.
        const std::string name = fromFile ? option.flag.substr(2) : option.flag;
        if (option.flag == kVerboseFlag) {
            if (!ParseSwitch(option.value, options.verbose)) {
                return where + "bad value '" + option.value + "' for " + name + " (want yes or no)";
            }
            continue;
        }
        const auto found = withValue.find(option.flag);
        // Command line flags were already checked against the same keys, so in practice this
        // catches an unknown key in the file.
        if (found == withValue.end()) {
            return fromFile ? where + "unknown key '" + name + "'" : "unknown option '" + name + "'";
        }
        // Cleared for each option, so that a text left by one rule cannot be reported for another
        // value.
        ruleError.clear();
        if (!found->second(option.value)) {
            return where + (ruleError.empty() ? "bad value '" + option.value + "' for " + name : ruleError);
        }
    }
    return "";
}

std::string Trim(const std::string& text) {
    // Including '\r' lets a file with CRLF line ends parse like any other, since getline removes
    // only the '\n'.
    const char* const space = " \t\r";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    // A character outside the set is known to exist here, so find_last_not_of cannot return npos.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::string ParseConfigText(const std::string& text, const std::string& path, std::vector<ConfigLine>& lines) {
    std::istringstream input(text);
    std::string line;
    // The count is raised for skipped lines too, so the number matches the line in the file.
    for (size_t number = 1; std::getline(input, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        line = Trim(line);
        // '#' counts only as the first character of the trimmed line; after a value it becomes
        // part of that value.
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first '=', so a value may itself contain one.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) return where + "expected 'key = value', got '" + line + "'";
        const std::string key = Trim(line.substr(0, equals));
        if (key.empty()) return where + "no key before '='";
        // Both act only in CommandLineOptions, before the file is read, so a file can neither name
        // another file nor ask for the help text.
        if (key == kConfigKey || key == "help") return where + "key '" + key + "' cannot be set in a config file";
        // Neither an unknown key nor an empty value is judged here; Apply does that. Lines added
        // before a later error stay in the vector.
        lines.push_back({key, Trim(line.substr(equals + 1)), number});
    }
    return "";
}

// Expects freshly constructed options: listen and allow are appended to, so earlier entries would
// remain, and bounds already filled would not be derived again.
std::string ParseServerOptions(const std::vector<std::string>& args, ServerOptions& options) {
    std::vector<GivenOption> fromCommandLine;
    std::string configPath;
    // Scanned first because only the command line can name the config file.
    std::string error = CommandLineOptions(args, fromCommandLine, configPath, options.help);
    // Help returns "" like a success, but before any value is applied. The caller has to test
    // options.help first, since the listen list and the bounds are not filled in that case.
    if (!error.empty() || options.help) return error;
    std::vector<GivenOption> fromFile;
    if (!configPath.empty()) {
        std::string text;
        if (!ReadTextFile(configPath, text)) return "cannot read config file " + configPath;
        std::vector<ConfigLine> lines;
        error = ParseConfigText(text, configPath, lines);
        if (!error.empty()) return error;
        for (const ConfigLine& line : lines) {
            // The dashes turn a file key into the flag that the handler table and Merge use, and
            // the origin puts FILE:LINE in front of an error about its value.
            fromFile.push_back({"--" + line.key, line.value, configPath + ":" + std::to_string(line.number)});
        }
        // Set only once the file has been read and parsed without error.
        options.configFile = configPath;
    }
    error = Apply(Merge(std::move(fromFile), fromCommandLine), options);
    if (!error.empty()) return error;
    // Checked after the merge, since the address may come from either source.
    if (options.listen.empty()) return "at least one --listen ADDR:PORT is needed";
    return ResolveBounds(options);
}

std::string ParseServerOptions(int argc, char** argv, ServerOptions& options) {
    // Skips the program's name; with argc 0 the minimum gives an empty range instead of one that
    // starts past its end.
    return ParseServerOptions(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), options);
}

}  // namespace server
}  // namespace zel
