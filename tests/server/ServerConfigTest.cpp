// zel-server's config file (--config) and its reload on SIGHUP: the parser in
// process, and the real binary with files it reads again while sessions run.

#include <cctype>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "ServerOptions.h"
#include "ServerProcess.h"
#include "TempFolder.h"
#include "TextFile.h"
#include "TestDestination.h"
#include "TunnelTestClient.h"
#include "support/SecretRegistry.h"

namespace zeltest {
namespace {

using zel::server::ConfigLine;
using zel::server::ParseConfigText;
using zel::server::ParseServerOptions;
using zel::server::ServerOptions;

// Config text goes through the line parser and the option table in process, then the real binary
// shows how it exits or reloads. In the case tables a non-empty error means the row must be
// refused, and a leading "FILE" in it is swapped for the path just written. The reload tests
// rewrite files, call Reload to signal and wait for the log line, then probe with Ask on new
// connections and Relays on the one held open. That order matters: the log line is what tells the
// test that the new files have been judged.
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
        // A refused row ends here, so its empty list of lines says nothing about what the parser
        // left in the output.
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
            continue;
        }
        EXPECT_EQ(error, "") << c.text;
        // The sizes must match before the loop, which indexes both lists by the parsed one.
        // Comparing by position also proves that repeated keys are kept, in the file's order.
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
        // Each case starts from fresh options, so a value set by an earlier row cannot satisfy a
        // later check.
        ServerOptions options;
        const std::string error = ParseServerOptions(args, options);
        if (!c.error.empty()) {
            std::string wanted = c.error;
            // Only a leading "FILE" is replaced. Errors that belong to no line, such as a missing
            // --listen, carry no path and are compared as they stand.
            if (wanted.rfind("FILE", 0) == 0) wanted.replace(0, 4, path);
            EXPECT_NE(error.find(wanted), std::string::npos) << c.file << ": " << error;
            continue;
        }
        ASSERT_EQ(error, "") << c.file;
        EXPECT_EQ(options.configFile, path);
        // Refused rows have a null check and have already left through the continue; calling an
        // empty std::function would throw.
        c.check(options);
    }
    ServerOptions options;
    const std::string missing = folder.Path() + "/absent.conf";
    EXPECT_EQ(ParseServerOptions({"--config", missing}, options), "cannot read config file " + missing);
    // A folder exists but has no text to read, and it must give the same error as an absent file
    // rather than count as an empty config.
    EXPECT_EQ(ParseServerOptions({"--config", folder.Path()}, options),
              "cannot read config file " + folder.Path());
    EXPECT_EQ(ParseServerOptions({"--listen", "127.0.0.1:0", "--config"}, options), "option --config needs a value");
}

// The config the package installs is read as it is, and so is each line it
// shows commented out, once uncommented.
TEST(ServerConfigTest, ShippedConfigAndItsCommentedExamplesParse) {
    // The defaults the package ships are pinned here: one listener on port 7000 and no allow rule
    // at all.
    ServerOptions shipped;
    ASSERT_EQ(ParseServerOptions({"--config", ZEL_SERVER_CONFIG}, shipped), "");
    ASSERT_EQ(shipped.listen.size(), 1u);
    EXPECT_EQ(shipped.listen[0].port(), 7000);
    EXPECT_TRUE(shipped.allow.empty()) << "the shipped config admits nothing until the operator says so";

    std::string text;
    ASSERT_TRUE(zel::server::ReadTextFile(ZEL_SERVER_CONFIG, text));
    std::istringstream lines(text);
    TempFolder folder;
    const std::string token = folder.Write("token", "a-token-for-the-example");
    size_t examples = 0;
    // Each example is parsed in a file of its own, so a failure names one line and examples that
    // would clash with each other do not meet.
    for (std::string line; std::getline(lines, line);) {
        // "#key = value" is an example; prose comments start with "# ".
        if (line.size() < 2 || line[0] != '#' || !std::islower(static_cast<unsigned char>(line[1]))) continue;
        std::string example = line.substr(1);
        // The example's token path is swapped for a file written here, so the result does not
        // depend on what the machine holds at that path.
        if (example.rfind("token-file", 0) == 0) example = "token-file = " + token;
        // The listen line comes first because options without a listener are refused, which would
        // fail every other example.
        const std::string path = folder.Write("example.conf", "listen = 127.0.0.1:0\n" + example + "\n");
        ServerOptions options;
        EXPECT_EQ(ParseServerOptions({"--config", path}, options), "") << example;
        ++examples;
    }
    // Without this count the test would pass without checking a single example if the shipped file
    // changed the way it writes them.
    EXPECT_GT(examples, 0u) << "no commented example found in " << ZEL_SERVER_CONFIG;
}

// A bad config stops the program with the file and line before it listens.
TEST(ServerConfigTest, BadConfigExitsBeforeListening) {
    TempFolder folder;
    // An empty token file is below the 1 byte minimum, which the last case relies on.
    const std::string token = folder.Write("token", "");
    struct Case {
        std::string file;
        std::string message;  // "FILE" stands for the config's path
    };
    // The rows fail at different stages: an unknown key, a value out of range, a malformed line,
    // and a well-formed file that points to an unusable token file. The last message names the
    // token file, so it has no "FILE" to replace.
    const Case cases[] = {
        {"listen = 127.0.0.1:0\nallow = 127.0.0.1\nmax-sesions = 4\n", "FILE:3: unknown key 'max-sesions'"},
        {"listen = 127.0.0.1:0\nthreads = 0\n", "FILE:2: bad value '0' for threads"},
        {"listen = 127.0.0.1:0\nallow 127.0.0.1\n", "FILE:2: expected 'key = value'"},
        {"listen = 127.0.0.1:0\ntoken-file = " + token + "\n", "token file " + token + " must hold 1 to 1024 bytes"},
    };
    for (const Case& c : cases) {
        const std::string path = folder.Write("bad.conf", c.file);
        std::string output;
        // Exit status 2 is expected for every config error, including the absent file after the
        // loop.
        EXPECT_EQ(RunServerToExit({"--config", path}, output), 2) << c.file;
        std::string wanted = c.message;
        if (wanted.rfind("FILE", 0) == 0) wanted.replace(0, 4, path);
        EXPECT_NE(output.find("zel-server: " + wanted), std::string::npos) << output;
        // Had the server opened its listener before judging the whole config, this line would be
        // in the output.
        EXPECT_EQ(output.find("listening on"), std::string::npos) << output;
    }
    std::string output;
    EXPECT_EQ(RunServerToExit({"--config", folder.Path() + "/none.conf"}, output), 2);
    EXPECT_NE(output.find("cannot read config file " + folder.Path() + "/none.conf"), std::string::npos) << output;
}

// What a client connecting with token gets: the init-ack's session id, or
// the close reason.
struct Answer {
    std::string sessionId;
    // Empty when the server acknowledged the session. Text in parentheses comes from Ask itself,
    // for an answer that never arrived or could not be parsed; other text is the server's own
    // reason.
    std::string closeReason;
};

// The token travels in a different field for each kind of init: as the tail of a first connect, as
// the extra part of a resume. The init is taken by value, so the caller's message stays unchanged.
// The client lives only for this call, which leaves a session opened here to be resumed later.
Answer Ask(const ServerProcess& server, InitMessage init, const std::string& token) {
    // A first connect with an empty token is sent without a tail, while a resume has one whatever
    // the token is.
    init.hasTail = !init.firstConnect || !token.empty();
    if (init.firstConnect) {
        init.tail = token;
    } else {
        init.hasResumeExtra = true;
        init.resumeExtra = token;
    }
    LoopbackClient client("127.0.0.1", server.Port());
    EXPECT_TRUE(client.WriteAll(EncodeInit(init)));
    const auto message = ReadServerMessage(client);
    if (!message) return {"", "(no answer)"};
    // A close is told apart by its type before the body is read as an init-ack, since the two
    // bodies are parsed differently.
    if (message->type == kWireClose) return {"", ParseCloseBody(message->body).value_or("(bad close body)")};
    const auto ack = ParseInitAckBody(message->body);
    return {ack ? ack->sessionId : "", ack ? "" : "(not an init-ack)"};
}

// Echo of a few bytes through an open session's tunnel connection.
bool Relays(LoopbackClient& client, const std::string& bytes) {
    std::string echoed;
    // Exactly as many bytes are read as were written, so no echo is left over to confuse the next
    // call on the same connection. A failed write or a short read gives false before the
    // comparison.
    return client.WriteAll(bytes) && client.ReadExactly(bytes.size(), echoed) && echoed == bytes;
}

// Every test gets its own fixture object, and with it its own folder and token file, so one test's
// rewritten files do not reach another's server.
class ServerReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SecretRegistry::Register(kFirstToken);
        SecretRegistry::Register(kSecondToken);
        // The newline ends the line in the file but is not part of the token: clients send the
        // bare text and are admitted.
        tokenPath_ = folder_.Write("token", std::string(kFirstToken) + "\n");
    }

    std::string Config(const std::string& allow) const {
        return "# written by the test\nlisten = 127.0.0.1:0\nallow = " + allow + "\ntoken-file = " + tokenPath_ +
               "\nresume-window = 30\n";
    }

    // Signals a reload and waits for its count-th line with text.
    static void Reload(ServerProcess& server, const std::string& text, size_t count) {
        // The files must be in place before this signal, because the server may read them at once.
        server.Signal(SIGHUP);
        // The count covers the whole log since the start, so a second success with the same text
        // must be awaited with count 2. Polling every 10 ms for 5000 ms allows up to 500 tries.
        for (int waited = 0; waited < kReloadWaitMs && server.CountInLog(text) < count; waited += kPollMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        // Equality catches an extra line as well as a missing one. A failure returns from this
        // helper only, and the calling test runs on.
        ASSERT_EQ(server.CountInLog(text), count) << server.Log();
    }

    static constexpr int kReloadWaitMs = 5000;
    static constexpr int kPollMs = 10;
    static constexpr const char* kFirstToken = "first-Token-7d1c";
    static constexpr const char* kSecondToken = "second-Token-93ab";
    TempFolder folder_;
    std::string tokenPath_;
};

// New rules and a new token apply to new connections and resumes; the open
// session goes on relaying; a bad file keeps what is in force.
TEST_F(ServerReloadTest, SighupAppliesNewRulesAndTokenWithoutDroppingSessions) {
    TestDestination echo(TestDestination::Mode::kEcho);
    const std::string config = folder_.Write("zel-server.conf", Config("127.0.0.1/32"));
    ServerProcess server({"--config", config});
    ASSERT_TRUE(server.Started()) << server.Log();

    // This connection stays open through every reload below, as the proof that running sessions
    // are left alone.
    LoopbackClient open("127.0.0.1", server.Port());
    InitMessage first = FirstConnect(echo.Port());
    first.hasTail = true;
    first.tail = kFirstToken;
    ASSERT_TRUE(open.WriteAll(EncodeInit(first)));
    // The init-ack has to be taken off the connection first, or its bytes would be read as the
    // start of the echo.
    ASSERT_TRUE(ReadInitAck(open));
    ASSERT_TRUE(Relays(open, "before the reload"));
    // This second session has no client attached during the reloads, so it tests resumes where the
    // open one tests relaying.
    const Answer detachedOne = Ask(server, FirstConnect(echo.Port()), kFirstToken);
    ASSERT_FALSE(detachedOne.sessionId.empty()) << detachedOne.closeReason;

    // 127.0.0.1 no longer admitted, and the token changed.
    folder_.Write("zel-server.conf", Config("127.0.0.2/32"));
    folder_.Write("token", kSecondToken);
    Reload(server, "reloaded from " + config + ": 1 allow rule(s), token required", 1);
    EXPECT_EQ(Ask(server, FirstConnect(echo.Port()), kFirstToken).closeReason, "invalid token");
    EXPECT_EQ(Ask(server, FirstConnect(echo.Port()), kSecondToken).closeReason, "destination not allowed");
    EXPECT_EQ(Ask(server, Resume(echo.Port(), detachedOne.sessionId, 0), kSecondToken).closeReason,
              "destination not allowed");
    // A resume with the wrong token is told "unknown session", even though the session exists and
    // is resumed further down.
    EXPECT_EQ(Ask(server, Resume(echo.Port(), detachedOne.sessionId, 0), kFirstToken).closeReason, "unknown session");
    EXPECT_TRUE(Relays(open, "after the reload")) << "the open session stopped relaying";

    // A bad file: the rules in force stay, the server runs on.
    folder_.Write("zel-server.conf", Config("127.0.0.1/32") + "allow 127.0.0.1\n");
    Reload(server, "reload failed, the allow rules and token in force stay: " + config + ":6: expected", 1);
    EXPECT_EQ(Ask(server, FirstConnect(echo.Port()), kSecondToken).closeReason, "destination not allowed");
    folder_.Write("zel-server.conf", Config("127.0.0.1/32"));
    folder_.Write("token", "");
    // Here the config is good and only the token file is empty. The rules must not be applied
    // without it, and the old token state stays too, since kSecondToken still reaches the
    // destination check. The awaited text differs from the failure before, so the count is 1
    // again.
    Reload(server, "reload failed, the allow rules and token in force stay: token file", 1);
    EXPECT_EQ(Ask(server, FirstConnect(echo.Port()), kSecondToken).closeReason, "destination not allowed");

    // Admitted again: new sessions open with the new token, and so does the
    // resume of the session opened before the first reload.
    folder_.Write("token", kSecondToken);
    // The prefix also matches the first successful reload, hence 2; the failed ones are logged
    // with other words.
    Reload(server, "reloaded from ", 2);
    const Answer fresh = Ask(server, FirstConnect(echo.Port()), kSecondToken);
    EXPECT_FALSE(fresh.sessionId.empty()) << fresh.closeReason;
    // Getting the same id back shows that the two refused resumes did not end the session.
    EXPECT_EQ(Ask(server, Resume(echo.Port(), detachedOne.sessionId, 0), kSecondToken).sessionId,
              detachedOne.sessionId);
    EXPECT_TRUE(Relays(open, "after three reloads"));
    EXPECT_TRUE(server.Stop() == 0) << server.Log();
}

// Without a config file SIGHUP reads the token file again; the command
// line's rules stay.
TEST_F(ServerReloadTest, WithoutConfigFileTheTokenFileIsReadAgain) {
    TestDestination echo(TestDestination::Mode::kEcho);
    ServerProcess server({"--listen", "127.0.0.1:0", "--allow", "127.0.0.1/32", "--token-file", tokenPath_});
    ASSERT_TRUE(server.Started()) << server.Log();
    EXPECT_FALSE(Ask(server, FirstConnect(echo.Port()), kFirstToken).sessionId.empty());
    folder_.Write("token", kSecondToken);
    Reload(server, "reloaded from the command line: 1 allow rule(s), token required", 1);
    EXPECT_EQ(Ask(server, FirstConnect(echo.Port()), kFirstToken).closeReason, "invalid token");
    // A session id here proves two things: the new token is accepted, and the rule from the
    // command line still admits the destination.
    EXPECT_FALSE(Ask(server, FirstConnect(echo.Port()), kSecondToken).sessionId.empty());
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace zeltest
