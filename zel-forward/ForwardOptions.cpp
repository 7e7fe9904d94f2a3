/*
 * Turns argv into checked ForwardOptions. ParseForwardOptions pulls arguments through ArgReader
 * and gives them to ApplyOption, which stores one option or sets the error. Once argv is used up,
 * CheckRules looks for missing and clashing flags, ChooseProxy settles on a proxy or none, and
 * CheckCredentials holds the user and password flags against that choice, so the three must run in
 * this order. The first failure ends the work with its text in result.error. ParseDestination and
 * ParseListenRule take the rule texts apart and leave host and port to ParseHostPort.
 */
#include "ForwardOptions.h"

namespace zelforward {
namespace {

struct TypeName {
    const char* name;
    ZELProxyChannelType type;
};

// One table serves both ways, ParseChannelType from name to type and ChannelTypeName back. Names
// must match exactly, in lower case. The error text in ParseDestination and the usage text list
// the names by hand, so a new entry must be added there too.
constexpr TypeName kTypeNames[] = {
    {"direct", ZELProxyChannelDirect},
    {"ice", ZELProxyChannelIce},
    {"resumable", ZELProxyChannelResumable},
    {"detect", ZELProxyChannelDetect},
};

bool ParseChannelType(const std::string& text, ZELProxyChannelType& type) {
    for (const TypeName& entry : kTypeNames) {
        if (text == entry.name) {
            type = entry.type;
            return true;
        }
    }
    return false;
}

// Walks argv: "--name value", "--name=value" and bare flags.
class ArgReader {
public:
    ArgReader(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

    // Splits an argument that begins with two dashes at its first equals sign: --proxy-user=a=b
    // becomes the name --proxy-user and the value a=b. Other arguments stay whole, so -v=1 does
    // not match -v. The inline value is cleared each time, or one flag's value would carry over to
    // the next.
    bool Next() {
        if (index_ >= argc_) {
            return false;
        }
        std::string arg = argv_[index_++];
        inlineValue_.clear();
        hasInlineValue_ = false;
        const size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue_ = arg.substr(equals + 1);
            hasInlineValue_ = true;
            arg.resize(equals);
        }
        name_ = arg;
        return true;
    }

    const std::string& Name() const { return name_; }
    bool HasInlineValue() const { return hasInlineValue_; }

    // An inline value wins, even an empty one; otherwise the next argument is consumed, whatever
    // it looks like, and Next does not see it again.
    bool Value(std::string& value, std::string& error) {
        if (hasInlineValue_) {
            value = inlineValue_;
            return true;
        }
        if (index_ >= argc_) {
            error = name_ + " needs a value";
            return false;
        }
        value = argv_[index_++];
        return true;
    }

private:
    int argc_;
    const char* const* argv_;
    int index_ = 1;
    std::string name_;
    std::string inlineValue_;
    bool hasInlineValue_ = false;
};

// A flag's seconds: decimal digits only, 0 to max.
bool ParseSeconds(const std::string& flag, const std::string& text, long max, long& seconds, std::string& error) {
    // Six digits reach 999999 at most, so std::stol cannot overflow, and the tests before it in
    // the condition make sure it sees digits alone.
    constexpr size_t kMaxDigits = 6;
    if (text.empty() || text.size() > kMaxDigits || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(text) > max) {
        error = flag + " needs seconds 0-" + std::to_string(max) + ", got '" + text + "'";
        return false;
    }
    seconds = std::stol(text);
    return true;
}

// The tests run from top to bottom and the first that fails supplies the message. ChooseProxy
// depends on this having passed: it would otherwise take --proxy over --http-proxy without a word.
bool CheckRules(const ForwardOptions& options, std::string& error) {
    if (options.server.host.empty()) {
        error = "--server HOST:PORT is required";
    } else if (!options.hasStdio && options.forwards.empty() && options.listens.empty()) {
        error = "nothing to forward: give --listen, --forward or --stdio";
    } else if (options.hasStdio && (!options.forwards.empty() || !options.listens.empty())) {
        error = "--stdio carries one session and cannot be combined with --listen or --forward";
    } else if (!options.proxyPasswordFile.empty() && !options.proxyPasswordEnv.empty()) {
        error = "give either --proxy-password-file or --proxy-password-env, not both";
    } else if (options.hasProxyUrl && options.hasHttpProxy) {
        error = "give either --proxy or --http-proxy, not both";
    } else if (options.hasProxyUrl && !options.proxyUrl.user.empty() && !options.proxyUser.empty()) {
        error = "the proxy user is given twice: in the --proxy URL and with --proxy-user";
    } else {
        return true;
    }
    return false;
}

// The flags name the proxy; without one the environment does, unless
// --no-proxy-env. --proxy-user names the user over a URL's.
bool ChooseProxy(ForwardOptions& options, const EnvironmentLookup& environment, std::string& error) {
    ProxyChoice& choice = options.proxy;
    if (options.hasProxyUrl) {
        choice.use = true;
        choice.proxy = options.proxyUrl;
        choice.source = "--proxy";
    } else if (options.hasHttpProxy) {
        choice.use = true;
        choice.proxy.scheme = "http";
        choice.proxy.type = ZELNetworkProxyHttp;
        choice.proxy.endpoint = options.httpProxy;
        choice.source = "--http-proxy";
    } else if (options.noProxyEnvironment) {
        // source is left unset here, which lets CheckCredentials refuse a proxy user or password
        // that has no proxy to go with.
        choice.reason = "no proxy: the environment is not read (--no-proxy-env)";
    } else if (!ChooseProxyFromEnvironment(options.server.host, environment, choice, error)) {
        return false;
    }
    // CheckRules has already refused this flag beside a --proxy URL with its own user, so it
    // replaces a user only when the URL came from the environment.
    if (!options.proxyUser.empty()) {
        choice.proxy.user = options.proxyUser;
    }
    return true;
}

// Checks only that the flags fit together; hasPasswordSource says that a file or variable was
// named, and neither is read here. The order of the branches matters: a missing proxy comes first,
// then a proxy the no-proxy list leaves out, for which user and password no longer count.
bool CheckCredentials(const ForwardOptions& options, std::string& error) {
    const bool hasPasswordSource = !options.proxyPasswordFile.empty() || !options.proxyPasswordEnv.empty();
    const ProxyChoice& choice = options.proxy;
    const std::string& user = choice.proxy.user;
    // SOCKS4 has a user but no password, so it is refused with a password source and exempt from
    // the test that wants one for a named user.
    const bool socks4 = choice.proxy.type == ZELNetworkProxySock4;
    if ((!options.proxyUser.empty() || hasPasswordSource) && choice.source.empty()) {
        error = "--proxy-user and the proxy password need --http-proxy HOST:PORT, --proxy URL or a proxy in "
                "https_proxy/all_proxy";
    } else if (!choice.use) {
        return true;  // named, but the no-proxy list leaves it out
    } else if (socks4 && hasPasswordSource) {
        error = "a SOCKS4 proxy takes a user name only, no password";
    } else if (!user.empty() && !hasPasswordSource && !socks4) {
        error = (options.proxyUser.empty() ? "the proxy user from " + choice.source : std::string("--proxy-user")) +
                " needs --proxy-password-file F or --proxy-password-env VAR";
    } else if (user.empty() && hasPasswordSource) {
        error = "a proxy password needs --proxy-user (or a user in the proxy URL)";
    } else {
        return true;
    }
    return false;
}

bool ParseProxyFlag(const std::string& value, ForwardOptions& options, std::string& error) {
    if (value.empty()) {
        error = "--proxy needs a URL; --no-proxy-env connects directly whatever the environment names";
        return false;
    }
    if (!ParseProxyUrl(value, options.proxyUrl, error)) {
        error = "--proxy " + error;
        return false;
    }
    // Refused outright, while the usage text promises only a warning for a password in an
    // environment URL: other local users can often read a command line in the process list.
    if (options.proxyUrl.hadPassword) {
        error = "--proxy: passwords are never taken on the command line; give the user in the URL and the "
                "password with --proxy-password-file F or --proxy-password-env VAR";
        return false;
    }
    options.hasProxyUrl = true;
    return true;
}

// Flags without a value come first, then those in seconds, then the rest, which share one value
// fetch. Repeating --forward or --listen adds a rule, --stdio may come once, and for --server and
// the plain text options the last one wins. name refers into args and stays valid, since Value
// does not change it.
bool ApplyOption(ArgReader& args, ForwardOptions& options, std::string& error) {
    const std::string& name = args.Name();
    std::string value;
    if (name == "-v" || name == "--verbose") {
        // Without this test --verbose=no would switch the flag on.
        if (args.HasInlineValue()) {
            error = name + " takes no value";
            return false;
        }
        options.verbose = true;
        return true;
    }
    if (name == "--no-proxy-env") {
        if (args.HasInlineValue()) {
            error = name + " takes no value";
            return false;
        }
        options.noProxyEnvironment = true;
        return true;
    }
    // Recognised only to be refused with advice; the value is not read, so it does not show up in
    // the message.
    if (name == "--proxy-password" || name == "--password") {
        error = "passwords are never taken on the command line: use --proxy-password-file F or --proxy-password-env VAR";
        return false;
    }
    if (name == "--dead-peer") {
        return args.Value(value, error) &&
               ParseSeconds(name, value, ForwardOptions::kMaxDeadPeerSeconds, options.deadPeerSeconds, error);
    }
    if (name == "--idle-limit") {
        return args.Value(value, error) &&
               ParseSeconds(name, value, ForwardOptions::kMaxIdleLimitSeconds, options.idleLimitSeconds, error);
    }
    if (name.rfind("-", 0) != 0) {
        error = "unexpected argument '" + name + "'";
        return false;
    }
    // The name is checked before the value is fetched, so a misspelt last option is reported as
    // unknown and not as lacking a value. A new option with a value needs its name in this list
    // and a branch of its own below, or the final assignment would store it as the token file.
    if (name != "--server" && name != "--forward" && name != "--listen" && name != "--stdio" &&
        name != "--http-proxy" && name != "--proxy" && name != "--proxy-user" && name != "--proxy-password-file" &&
        name != "--proxy-password-env" && name != "--bind-ip" && name != "--token-file") {
        error = "unknown option '" + name + "'";
        return false;
    }
    if (!args.Value(value, error)) {
        return false;
    }
    if (name == "--server") {
        return ParseHostPort(value, options.server, error);
    }
    if (name == "--forward") {
        Destination destination;
        if (!ParseDestination(value, destination, error)) {
            return false;
        }
        options.forwards.push_back(destination);
        return true;
    }
    if (name == "--listen") {
        ListenRule rule;
        if (!ParseListenRule(value, rule, error)) {
            return false;
        }
        options.listens.push_back(rule);
        return true;
    }
    if (name == "--stdio") {
        if (options.hasStdio) {
            error = "--stdio may be given once";
            return false;
        }
        options.hasStdio = true;
        return ParseDestination(value, options.stdio, error);
    }
    if (name == "--http-proxy") {
        options.hasHttpProxy = true;
        return ParseHostPort(value, options.httpProxy, error);
    }
    if (name == "--proxy") {
        return ParseProxyFlag(value, options, error);
    }
    if (name == "--bind-ip") {
        if (!IsIpLiteral(value)) {
            error = "--bind-ip needs an IP address, got '" + value + "'";
            return false;
        }
        options.bindIp = value;
        return true;
    }
    // Four text options are left at this point; the list of names above is what makes the last arm
    // mean --token-file.
    std::string* target = name == "--proxy-user"            ? &options.proxyUser
                          : name == "--proxy-password-file" ? &options.proxyPasswordFile
                          : name == "--proxy-password-env"  ? &options.proxyPasswordEnv
                                                            : &options.tokenFile;
    // The later checks take an empty string as an option not given, so --proxy-user= would be
    // dropped without a word if it were let through.
    if (value.empty()) {
        error = name + " needs a non-empty value";
        return false;
    }
    *target = value;
    return true;
}

}  // namespace

// An explicit --idle-limit comes first. Otherwise --stdio or any --listen rule turns the limit off
// with 0, and that reaches --forward channels in the same run too, as StartLibrary passes one
// setting for all. kLibraryDefault tells StartLibrary to leave the setting out.
long LibraryIdleLimit(const ForwardOptions& options) {
    if (options.idleLimitSeconds != ForwardOptions::kLibraryDefault) return options.idleLimitSeconds;
    return options.hasStdio || !options.listens.empty() ? 0 : ForwardOptions::kLibraryDefault;
}

const char* ChannelTypeName(ZELProxyChannelType type) {
    for (const TypeName& entry : kTypeNames) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    return "unknown";
}

bool ParseDestination(const std::string& text, Destination& out, std::string& error) {
    // The last slash starts the type: db:5432/ice gives ice and db:5432. Without a slash, substr
    // up to npos is the whole text and the type keeps the value Destination starts with. out is
    // set only when both parts are good.
    const size_t slash = text.rfind('/');
    Destination destination;
    if (slash != std::string::npos && !ParseChannelType(text.substr(slash + 1), destination.type)) {
        error = "'" + text + "': channel type must be direct, ice, resumable or detect";
        return false;
    }
    if (!ParseHostPort(text.substr(0, slash), destination.target, error)) {
        return false;
    }
    out = destination;
    return true;
}

bool ParseListenRule(const std::string& text, ListenRule& out, std::string& error) {
    // Read from the right: the destination is the last HOST:PORT[/TYPE]
    // (HOST possibly a bracketed IPv6 address), the rest [BIND:]LOCALPORT.
    const std::string bad = "'" + text + "' is not [BIND:]LOCALPORT:DEST:PORT[/TYPE]";
    const size_t slash = text.rfind('/');
    // Searching leftwards from the slash keeps the type out of it. In 8080:db:5432/ice the slash
    // is at 12 and the port's colon at 7.
    const size_t portColon = text.rfind(':', slash == std::string::npos ? std::string::npos : slash);
    if (portColon == std::string::npos || portColon == 0) {
        error = bad;
        return false;
    }
    size_t destStart = 0;
    // In 8080:[::1]:22 the port's colon at 10 follows a bracket, so the destination starts at the
    // [ at 5, past the colons inside. In 8080:db:5432 the next colon to the left is at 4, so the
    // destination starts at 5.
    if (text[portColon - 1] == ']') {
        destStart = text.rfind('[', portColon - 1);
    } else {
        const size_t colon = text.rfind(':', portColon - 1);
        destStart = colon == std::string::npos ? std::string::npos : colon + 1;
    }
    // A start below 2 leaves no room for one character of LOCALPORT and its colon. The test also
    // keeps the index destStart - 1 inside the text. A bare db:5432 ends here, having no second
    // colon.
    if (destStart == std::string::npos || destStart < 2 || text[destStart - 1] != ':') {
        error = bad;
        return false;
    }
    ListenRule rule;
    if (!ParseDestination(text.substr(destStart), rule.destination, error)) {
        return false;
    }
    // The last colon left of the destination splits BIND from LOCALPORT, so [::1]:8080 and
    // ::1:8080 both give the bind address ::1. Without a colon all of head is the port and
    // bindHost keeps its default.
    const std::string head = text.substr(0, destStart - 1);
    const size_t bindColon = head.rfind(':');
    if (bindColon != std::string::npos) {
        std::string bind = head.substr(0, bindColon);
        if (bind.size() > 2 && bind.front() == '[' && bind.back() == ']') {
            bind = bind.substr(1, bind.size() - 2);
        }
        if (!IsIpLiteral(bind)) {
            error = "'" + text + "': the local bind address must be an IP address";
            return false;
        }
        rule.bindHost = bind;
    }
    // Port 0 is accepted here, unlike in a destination, and lets the system choose.
    if (!ParsePort(head.substr(bindColon == std::string::npos ? 0 : bindColon + 1), true, rule.localPort)) {
        error = "'" + text + "': LOCALPORT must be 0-65535";
        return false;
    }
    out = rule;
    return true;
}

ParseResult ParseForwardOptions(int argc, const char* const* argv) {
    // The lookup answers every name with an empty string, so the process environment is not read
    // on this path.
    return ParseForwardOptions(argc, argv, [](const std::string&) { return std::string(); });
}

ParseResult ParseForwardOptions(int argc, const char* const* argv, const EnvironmentLookup& environment) {
    ParseResult result;
    ArgReader args(argc, argv);
    while (args.Next()) {
        // Help ends the parsing at once, so nothing after it is examined and required flags may be
        // missing; a bad option before it is reported instead.
        if (args.Name() == "-h" || args.Name() == "--help") {
            result.outcome = ParseOutcome::kHelp;
            return result;
        }
        if (!ApplyOption(args, result.options, result.error)) {
            return result;
        }
    }
    // The chain stops at the first failure, so its message is not overwritten, and outcome becomes
    // kRun only after all three have passed.
    if (!CheckRules(result.options, result.error) || !ChooseProxy(result.options, environment, result.error) ||
        !CheckCredentials(result.options, result.error)) {
        return result;
    }
    result.outcome = ParseOutcome::kRun;
    return result;
}

std::string UsageText(const std::string& program) {
    return "usage: " + program +
           " --server HOST:PORT\n"
           "         [--listen [BIND:]LOCALPORT:DEST:PORT[/TYPE] ...] [--forward DEST:PORT[/TYPE] ...]\n"
           "         [--stdio DEST:PORT[/TYPE]]\n"
           "         [--proxy URL | --http-proxy HOST:PORT | --no-proxy-env]\n"
           "         [--proxy-user U] [--proxy-password-file F | --proxy-password-env VAR]\n"
           "         [--bind-ip IP] [--token-file F] [--dead-peer SECONDS] [--idle-limit SECONDS] [-v] [--help]\n"
           "\n"
           "Carries TCP connections through a zel tunnel server.\n"
           "\n"
           "  --server HOST:PORT        the tunnel server\n"
           "  --listen [BIND:]LOCALPORT:DEST:PORT[/TYPE]\n"
           "                            listen on BIND:LOCALPORT (default bind 127.0.0.1; port 0\n"
           "                            lets the system choose) and carry every connection to DEST:PORT\n"
           "  --forward DEST:PORT[/TYPE]\n"
           "                            open a library channel for DEST:PORT and print its local\n"
           "                            address (the library picks the port and retires the channel\n"
           "                            when it has been idle; --listen keeps a stable port)\n"
           "  --stdio DEST:PORT[/TYPE]  carry standard input and output through one session and exit\n"
           "                            when it ends (for ssh -o ProxyCommand)\n"
           "  TYPE                      direct, ice, resumable (default) or detect\n"
           "  --proxy URL               reach the tunnel server through the proxy URL names, written\n"
           "                            as for curl: [SCHEME://][USER@]HOST[:PORT] (default port 1080;\n"
           "                            IPv6 in brackets; %XX escapes in USER). SCHEME: http (the\n"
           "                            default, CONNECT), socks5 or socks5h (both SOCKS5), socks4a\n"
           "                            or socks4 (both SOCKS4a). With socks5h and socks4a a tunnel\n"
           "                            server given by name goes to the proxy to resolve; with the\n"
           "                            others zel-forward resolves it. A password in URL is refused\n"
           "  --http-proxy HOST:PORT    reach the tunnel server through an HTTP CONNECT proxy\n"
           "  --no-proxy-env            connect directly whatever the environment names\n"
           "  --proxy-user U            proxy user name (instead of USER in a proxy URL)\n"
           "  --proxy-password-file F   read the proxy password from the first line of F\n"
           "  --proxy-password-env VAR  read the proxy password from environment variable VAR\n"
           "  --bind-ip IP              bind outgoing tunnel connections to local address IP\n"
           "  --token-file F            present the content of F (a final line end dropped) to the\n"
           "                            server as access token\n"
           "  --dead-peer SECONDS       a tunnel connection to a server that vanished without a word\n"
           "                            fails within this bound and the session reconnects (resumable\n"
           "                            types) or ends; 0: off (default: the library's 30)\n"
           "  --idle-limit SECONDS      close a session that carried no data either way for this long;\n"
           "                            0: never. Default: never with --stdio or --listen (ssh and\n"
           "                            other quiet sessions stay open), else the library's 120\n"
           "  -v, --verbose             also show the library's information lines\n"
           "  -h, --help                show this text\n"
           "\n"
           "Passwords are never taken on the command line.\n"
           "Without --proxy, --http-proxy or --no-proxy-env the proxy comes from the first of\n"
           "https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY that is set (a URL as for --proxy; a\n"
           "password in it is ignored with a warning), unless no_proxy (or NO_PROXY) names the\n"
           "tunnel server: comma-separated names (each also matching the names below it, with or\n"
           "without a leading dot), IP addresses or CIDR blocks, or * for all; case and ports\n"
           "ignored, names not resolved. The log says which proxy was taken and why.\n"
           "Exit status: 0 after SIGINT/SIGTERM or a finished --stdio session, 1 on a runtime failure,\n"
           "2 on a usage error.\n";
}

}  // namespace zelforward
