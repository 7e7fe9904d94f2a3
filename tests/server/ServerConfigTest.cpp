// zel-server's config file (--config): the parser in process, and the real
// binary refusing a bad file.

#include <functional>
#include <gtest/gtest.h>

#include "ServerOptions.h"
#include "ServerProcess.h"
#include "TempFolder.h"

namespace zeltest {
namespace {

using zel::server::ConfigLine;
using zel::server::ParseConfigText;
using zel::server::ParseServerOptions;
using zel::server::ServerOptions;

TEST(ServerConfigTest, LinesAreKeyEqualsValueWithCommentsAndBlanks) {
    struct Case {
        std::string text;
        std::string error;  // part of the error, "" when accepted
        std::vector<std::pair<std::string, std::string>> lines;
    };
    const Case cases[] = {
        {"listen = 0.0.0.0:7000\n", "", {{"listen", "0.0.0.0:7000"}}},
        {"  allow=10.0.0.0/8  \r\nallow =127.0.0.1:80\n", "", {{"allow", "10.0.0.0/8"}, {"allow", "127.0.0.1:80"}}},
        {"# a comment\n\n   # indented comment\n\t\nmax-sessions = 1000", "", {{"max-sessions", "1000"}}},
        {"token-file = /etc/zel/a=b # not a comment\n", "", {{"token-file", "/etc/zel/a=b # not a comment"}}},
        {"verbose =\n", "", {{"verbose", ""}}},
        {"", "", {}},
        {"listen = 127.0.0.1:1\nlisten 127.0.0.1:2\n", "f.conf:2: expected 'key = value', got 'listen 127.0.0.1:2'",
         {}},
        {"# ok\n = 5\n", "f.conf:2: no key before '='", {}},
        {"config = other.conf\n", "f.conf:1: key 'config' cannot be set", {}},
        {"help = yes\n", "f.conf:1: key 'help' cannot be set", {}},
    };
    for (const Case& c : cases) {
        std::vector<ConfigLine> lines;
        const std::string error = ParseConfigText(c.text, "f.conf", lines);
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
            continue;
        }
        EXPECT_EQ(error, "") << c.text;
        ASSERT_EQ(lines.size(), c.lines.size()) << c.text;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].key, c.lines[i].first) << c.text;
            EXPECT_EQ(lines[i].value, c.lines[i].second) << c.text;
        }
    }
}

// The file's keys go through the same option table as the command line; an
// option on the command line replaces the file's lines for it.
TEST(ServerConfigTest, FileSetsOptionsAndTheCommandLineOverridesThem) {
    TempFolder folder;
    struct Case {
        std::string file;
        std::vector<std::string> args;  // after --config FILE
        std::string error;              // part of the error ("FILE" stands for the path), "" when accepted
        std::function<void(const ServerOptions&)> check;
    };
    const Case cases[] = {
        {"listen = 127.0.0.1:7000\nallow = 10.0.0.0/8\nallow = 127.0.0.1:80\ntoken-file = /etc/zel/token\n"
         "max-sessions = 1000\nresume-window = 5\nverbose = yes\n",
         {}, "",
         [](const ServerOptions& o) {
             ASSERT_EQ(o.listen.size(), 1u);
             EXPECT_EQ(o.listen[0].port(), 7000);
             ASSERT_EQ(o.allow.size(), 2u);
             EXPECT_EQ(o.allow[1].network.to_string(), "127.0.0.1");
             EXPECT_EQ(o.tokenFile, "/etc/zel/token");
             EXPECT_EQ(o.maxSessions, 1000u);
             EXPECT_EQ(o.resumeWindow.count(), 5000);
             EXPECT_TRUE(o.verbose);
         }},
        // Repeated keys: a repeatable option collects, any other keeps the last, as on the command line.
        {"listen = 127.0.0.1:1\nlisten = [::1]:2\nmax-sessions = 5\nmax-sessions = 6\n", {}, "",
         [](const ServerOptions& o) {
             EXPECT_EQ(o.listen.size(), 2u);
             EXPECT_EQ(o.maxSessions, 6u);
         }},
        {"listen = 127.0.0.1:1\nallow = 10.0.0.0/8\nallow = 10.1.0.0/16\nmax-sessions = 5\nverbose = yes\n",
         {"--allow", "127.0.0.0/8", "--max-sessions", "7", "--listen", "127.0.0.1:2"}, "",
         [](const ServerOptions& o) {
             ASSERT_EQ(o.allow.size(), 1u);
             EXPECT_EQ(o.allow[0].network.to_string(), "127.0.0.0");
             EXPECT_EQ(o.maxSessions, 7u);
             ASSERT_EQ(o.listen.size(), 1u);
             EXPECT_EQ(o.listen[0].port(), 2);
             EXPECT_TRUE(o.verbose);
         }},
        {"listen = 127.0.0.1:1\nverbose = no\n", {"-v"}, "", [](const ServerOptions& o) { EXPECT_TRUE(o.verbose); }},
        {"\n# bounds\nlisen = 127.0.0.1:1\n", {}, "FILE:3: unknown key 'lisen'", nullptr},
        {"listen = 127.0.0.1:1\nmax-sessions = many\n", {}, "FILE:2: bad value 'many' for max-sessions", nullptr},
        {"listen = 127.0.0.1:1\nallow = 10.0.0.0/33\n", {}, "FILE:2: bad --allow rule '10.0.0.0/33'", nullptr},
        {"listen = localhost\n", {}, "FILE:1: bad value 'localhost' for listen", nullptr},
        {"listen = 127.0.0.1:1\nverbose = maybe\n", {}, "FILE:2: bad value 'maybe' for verbose", nullptr},
        {"listen = 127.0.0.1:1\nthreads\n", {}, "FILE:2: expected 'key = value'", nullptr},
        // A bad line is reported even when the command line overrides its key.
        {"listen = 127.0.0.1:1\nmax-sessions 5\n", {"--max-sessions", "7"}, "FILE:2: expected", nullptr},
        {"allow = 10.0.0.0/8\n", {}, "at least one --listen", nullptr},
        {"listen = 127.0.0.1:1\n", {"--bogus", "1"}, "unknown option '--bogus'", nullptr},
    };
    for (const Case& c : cases) {
        const std::string path = folder.Write("zel-server.conf", c.file);
        std::vector<std::string> args = {"--config", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ServerOptions options;
        const std::string error = ParseServerOptions(args, options);
        if (!c.error.empty()) {
            std::string wanted = c.error;
            if (wanted.rfind("FILE", 0) == 0) wanted.replace(0, 4, path);
            EXPECT_NE(error.find(wanted), std::string::npos) << c.file << ": " << error;
            continue;
        }
        ASSERT_EQ(error, "") << c.file;
        EXPECT_EQ(options.configFile, path);
        c.check(options);
    }
    ServerOptions options;
    const std::string missing = folder.Path() + "/absent.conf";
    EXPECT_EQ(ParseServerOptions({"--config", missing}, options), "cannot read config file " + missing);
    EXPECT_EQ(ParseServerOptions({"--config", folder.Path()}, options),
              "cannot read config file " + folder.Path());
    EXPECT_EQ(ParseServerOptions({"--listen", "127.0.0.1:0", "--config"}, options), "option --config needs a value");
}

// A bad config stops the program with the file and line before it listens.
TEST(ServerConfigTest, BadConfigExitsBeforeListening) {
    TempFolder folder;
    const std::string token = folder.Write("token", "");
    struct Case {
        std::string file;
        std::string message;  // "FILE" stands for the config's path
    };
    const Case cases[] = {
        {"listen = 127.0.0.1:0\nallow = 127.0.0.1\nmax-sesions = 4\n", "FILE:3: unknown key 'max-sesions'"},
        {"listen = 127.0.0.1:0\nthreads = 0\n", "FILE:2: bad value '0' for threads"},
        {"listen = 127.0.0.1:0\nallow 127.0.0.1\n", "FILE:2: expected 'key = value'"},
        {"listen = 127.0.0.1:0\ntoken-file = " + token + "\n", "token file " + token + " must hold 1 to 1024 bytes"},
    };
    for (const Case& c : cases) {
        const std::string path = folder.Write("bad.conf", c.file);
        std::string output;
        EXPECT_EQ(RunServerToExit({"--config", path}, output), 2) << c.file;
        std::string wanted = c.message;
        if (wanted.rfind("FILE", 0) == 0) wanted.replace(0, 4, path);
        EXPECT_NE(output.find("zel-server: " + wanted), std::string::npos) << output;
        EXPECT_EQ(output.find("listening on"), std::string::npos) << output;
    }
    std::string output;
    EXPECT_EQ(RunServerToExit({"--config", folder.Path() + "/none.conf"}, output), 2);
    EXPECT_NE(output.find("cannot read config file " + folder.Path() + "/none.conf"), std::string::npos) << output;
}

}  // namespace
}  // namespace zeltest
