/*
 * Checks the process-wide settings through the exported setters and getters: the tunnel parameter
 * text, the tunnel server address and the proxy record. Most tests hand in one value, then compare
 * both what is read back and the lines that a recording logger caught, so the log wording is held
 * as firmly as the stored values. The settings sit in one zel::Config instance that outlives a
 * test, which is why the fixture empties them afterwards. No test here sets the client up first,
 * so the setters have to work on their own.
 */
#include "frame/Config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RecordingLogger.h"
#include "support/SecretRegistry.h"
#include "zelclient.h"

namespace {

using zeltest::RecordingLogger;

class ConfigTest : public ::testing::Test {
protected:
    // Installed before the test body runs, since several tests compare the complete list of logged
    // lines and would miss the first ones otherwise.
    void SetUp() override { ZELClientSetLogger(&logger); }
    // The logger is detached first because it is a member of the fixture and is about to be
    // destroyed; the resetting calls that follow then write nothing into it.
    void TearDown() override {
        ZELClientSetLogger(nullptr);
        const ZELNetworkProxyConfig none{ZELNetworkProxyNone, "", 0, "", ""};
        ZELClientSetNetworkProxyCfg(&none);
        // An empty text is a full reset: both ports go to 0, and the two time limits return to
        // their defaults of 30 and 120 seconds.
        ZELClientSetTunnelParams("");
        ZELClientSetTunnelServerIP("");
    }
    RecordingLogger logger;
};

// One row gives the text and both ports expected from it; 0 stands for a port that is absent or
// can't be read.
struct PortCase {
    const char* params;
    unsigned short serverPort;
    unsigned short udtPort;
};

TEST_F(ConfigTest, TunnelParamsTable) {
    // The number is read first and then cut to 16 bits, so 65536 gives 0 and 70000 gives 70000 -
    // 65536 = 4464. A value beyond the int range becomes 2147483647 before the cut, whose low 16
    // bits are 65535. Digits are read up to the first other character, which is why 12ab gives 12
    // and why ";", "," and "&" all work as separators.
    const PortCase cases[] = {
        {"zelport=443;rdtport=9000", 443, 9000},
        {"rdtport=9000", 0, 9000},
        {"zelport=443", 443, 0},
        {"", 0, 0},
        {"zelport=", 0, 0},             // "=" at the very end
        {"zelport=1", 1, 0},            // just room for one character
        {"zelport =443", 0, 0},         // space before "="
        {"zelport=abc", 0, 0},
        {"xzelport=7", 7, 0},           // plain substring match
        {"zelport;zelport=7", 0, 0},    // only the first occurrence counts
        {"zelport= 443", 443, 0},       // leading white space skipped
        {"zelport=-1", 65535, 0},       // low 16 bits
        {"zelport=65536", 0, 0},
        {"zelport=70000", 4464, 0},
        {"zelport=+80&rdtport=81", 80, 81},
        {"rdtport=5,zelport=6", 6, 5},
        {"zelport=12ab", 12, 0},
        {"zelport=99999999999", 65535, 0},  // out of int range: the stream saturates
        {"zelport==5", 0, 0},
    };
    for (const PortCase& c : cases) {
        logger.Clear();
        ZELClientSetTunnelParams(c.params);
        EXPECT_EQ(ZELClientGetTunnelServerPort(), c.serverPort) << c.params;
        EXPECT_EQ(ZELClientGetTunnelUdtPort(), c.udtPort) << c.params;
        // The line shows the ports as stored, not as typed: for zelport=70000 it has to say 4464.
        const std::string expectedLine = "SetTunnelParams ZelPort:" + std::to_string(c.serverPort) +
                                         ", udtPort:" + std::to_string(c.udtPort);
        // The whole list is compared, so an additional line fails the row too. These texts name
        // neither deadpeer nor idle, hence nothing may stand between the ports' line and the
        // closing trace.
        EXPECT_EQ(logger.Texts(), (std::vector<std::string>{"ZELClientSetTunnelParams in",
                                                            std::string("paramStr:") + c.params, expectedLine,
                                                            "ZELClientSetTunnelParams out"}))
            << c.params;
    }
}

// A port that the new text doesn't name falls back to 0 instead of keeping its earlier value, so a
// host has to pass all its settings in one call.
TEST_F(ConfigTest, EveryCallWritesBothPorts) {
    ZELClientSetTunnelParams("rdtport=9000");
    EXPECT_EQ(ZELClientGetTunnelServerPort(), 0);
    EXPECT_EQ(ZELClientGetTunnelUdtPort(), 9000);
    ZELClientSetTunnelParams("zelport=443");
    EXPECT_EQ(ZELClientGetTunnelServerPort(), 443);
    EXPECT_EQ(ZELClientGetTunnelUdtPort(), 0);
    // The internal reader must agree with the exported getter, as both look at the same instance.
    EXPECT_EQ(zel::Config::Instance().TunnelServerPort(), 443);
}

struct BoundCase {
    const char* params;
    // The bound expected afterwards: the default 30 applies both when the key is absent and when
    // its value is refused.
    uint32_t seconds;
    const char* line;  // the line after the ports' line, "" for none
};

// The dead-peer bound rides in the same text without changing how either
// port reads it.
TEST_F(ConfigTest, DeadPeerBoundTable) {
    // The rows below keep c_str() pointers into this string, so it has to stay alive and unchanged
    // until the loop is done.
    const std::string invalid = "SetTunnelParams deadpeer needs seconds 0-86400; using the default 30";
    // Reading is stricter here than for the ports: 5s is refused as a whole, whereas zelport=12ab
    // still yields 12. Both ends of the range are accepted, so 86400 is stored and 86401 gives the
    // default together with the complaint. A refused value is logged, but a key that isn't
    // recognised leaves no line at all.
    const BoundCase cases[] = {
        {"zelport=443", 30, ""},
        {"zelport=443;deadpeer=5", 5, "SetTunnelParams deadPeer:5"},
        {"deadpeer=0;zelport=443", 0, "SetTunnelParams deadPeer:0"},
        {"deadpeer=86400", 86400, "SetTunnelParams deadPeer:86400"},
        {"deadpeer=86401", 30, invalid.c_str()},
        {"deadpeer=99999999999999999999", 30, invalid.c_str()},
        {"deadpeer=", 30, invalid.c_str()},
        {"deadpeer=-1", 30, invalid.c_str()},
        {"deadpeer= 5", 30, invalid.c_str()},
        {"deadpeer=5s", 30, invalid.c_str()},
        {"deadpeer=12&rdtport=9", 12, "SetTunnelParams deadPeer:12"},
        {"deadpeer =5", 30, ""},                                        // no "=" right after the name
        {"nodeadpeer=5", 30, ""},                                       // not a word of its own
        {"nodeadpeer=5,deadpeer=7", 7, "SetTunnelParams deadPeer:7"},   // the first one that is
        {"deadpeer=7,deadpeer=8", 7, "SetTunnelParams deadPeer:7"},
    };
    for (const BoundCase& c : cases) {
        ZELClientSetTunnelParams("deadpeer=1");  // a value every case must replace
        logger.Clear();
        ZELClientSetTunnelParams(c.params);
        EXPECT_EQ(zel::Config::Instance().DeadPeerBound(), c.seconds) << c.params;
        std::vector<std::string> texts = logger.Texts();
        // Stops the test before the indexing and the iterator arithmetic below, which need the two
        // entry lines, the ports' line and the closing trace to be there.
        ASSERT_GE(texts.size(), 4u) << c.params;
        // A search from position 0 that may match only at 0 is a prefix test; the port numbers
        // differ from row to row and are checked elsewhere.
        EXPECT_EQ(texts[2].rfind("SetTunnelParams ZelPort:", 0), 0u) << c.params;
        // What remains between the ports' line and the closing trace, that is, the lines about the
        // bound.
        const std::vector<std::string> after(texts.begin() + 3, texts.end() - 1);
        // An empty expected text means no line, so it has to become an empty list and not a list
        // holding one empty string.
        EXPECT_EQ(after, std::string(c.line).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
            << c.params;
    }
}

// One row expects all four values from a single text; keys that it leaves out are expected at 0,
// 0, 30 and 120.
struct KeysCase {
    const char* params;
    unsigned short serverPort;
    unsigned short udtPort;
    uint32_t deadPeer;
    uint32_t idle;
};

// The new keys never reach the ports' substring reading, whatever the order.
TEST_F(ConfigTest, NewKeysLeaveThePortsAsTheyRead) {
    const KeysCase cases[] = {
        {"zelport=443;rdtport=9000;deadpeer=5", 443, 9000, 5, 120},
        {"deadpeer=5;rdtport=9000;zelport=443", 443, 9000, 5, 120},
        {"deadpeer=5", 0, 0, 5, 120},
        {"zelport=443;rdtport=9000;idle=0", 443, 9000, 30, 0},
        {"idle=0;rdtport=9000;zelport=443", 443, 9000, 30, 0},
        {"idle=0", 0, 0, 30, 0},
        {"idle=7;deadpeer=5;zelport=443;rdtport=9000", 443, 9000, 5, 7},
    };
    // No reset is needed between rows because each call writes all four values: the row with only
    // idle=0 must read 30 for the bound, whatever came before.
    for (const KeysCase& c : cases) {
        ZELClientSetTunnelParams(c.params);
        EXPECT_EQ(ZELClientGetTunnelServerPort(), c.serverPort) << c.params;
        EXPECT_EQ(ZELClientGetTunnelUdtPort(), c.udtPort) << c.params;
        EXPECT_EQ(zel::Config::Instance().DeadPeerBound(), c.deadPeer) << c.params;
        EXPECT_EQ(zel::Config::Instance().SessionIdleLimit(), c.idle) << c.params;
    }
}

// The lines are a list here because one text can name both keys and then logs two of them.
struct IdleCase {
    const char* params;
    uint32_t idle;
    uint32_t deadPeer;
    std::vector<std::string> lines;  // after the ports' line
};

// The session idle limit reads like the dead-peer bound, each key by its own
// word: neither takes the other's value, nor do the ports take either.
TEST_F(ConfigTest, SessionIdleLimitTable) {
    const std::string invalid = "SetTunnelParams idle needs seconds 0-86400; using the default 120";
    // The dead-peer line comes before the idle line whatever the order in the text:
    // idle=9;deadpeer=6 logs deadPeer:6 first. The first matching key wins, so idle=7,idle=8 gives
    // 7.
    const IdleCase cases[] = {
        {"zelport=443", 120, 30, {}},
        {"zelport=443;idle=0", 0, 30, {"SetTunnelParams idle:0"}},
        {"idle=3600;zelport=443", 3600, 30, {"SetTunnelParams idle:3600"}},
        {"idle=86400", 86400, 30, {"SetTunnelParams idle:86400"}},
        {"idle=86401", 120, 30, {invalid}},
        {"idle=", 120, 30, {invalid}},
        {"idle=-1", 120, 30, {invalid}},
        {"idle=5m", 120, 30, {invalid}},
        {"sessionidle=5", 120, 30, {}},                                  // not a word of its own
        {"idle =5", 120, 30, {}},                                        // no "=" right after the name
        {"idle=7,idle=8", 7, 30, {"SetTunnelParams idle:7"}},
        {"deadpeer=5;idle=0", 0, 5, {"SetTunnelParams deadPeer:5", "SetTunnelParams idle:0"}},
        {"idle=9;deadpeer=6", 9, 6, {"SetTunnelParams deadPeer:6", "SetTunnelParams idle:9"}},
    };
    for (const IdleCase& c : cases) {
        ZELClientSetTunnelParams("idle=1");  // a value every case must replace
        logger.Clear();
        ZELClientSetTunnelParams(c.params);
        EXPECT_EQ(zel::Config::Instance().SessionIdleLimit(), c.idle) << c.params;
        EXPECT_EQ(zel::Config::Instance().DeadPeerBound(), c.deadPeer) << c.params;
        std::vector<std::string> texts = logger.Texts();
        ASSERT_GE(texts.size(), 4u) << c.params;
        EXPECT_EQ(texts[2].rfind("SetTunnelParams ZelPort:", 0), 0u) << c.params;
        EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.end() - 1), c.lines) << c.params;
    }
}

// Numbers outside 1 to 3 share one name with type 0. The casts of 4 and -1 imitate a host that
// passes a number with no matching type.
TEST_F(ConfigTest, ProxyTypeNames) {
    const std::pair<int, const char*> cases[] = {{0, "unkown"}, {1, "HTTP"}, {2, "SOCK4"},
                                                 {3, "SOCK5"},  {4, "unkown"}, {-1, "unkown"}};
    for (const auto& c : cases)
        EXPECT_EQ(ZELClientGetNetworkProxyTypeName(static_cast<ZELNetworkProxyType>(c.first)), c.second) << c.first;
}

// The password is masked in the log line alone; the getter and the internal copy still have to
// return it unchanged.
TEST_F(ConfigTest, ProxyRecordLoggedWithMaskedPassword) {
    const ZELNetworkProxyConfig proxy{ZELNetworkProxyHttp, "10.0.0.9", 3128, "bob", zeltest::kTestProxyPassword};
    ZELClientSetNetworkProxyCfg(&proxy);
    EXPECT_EQ(logger.Texts(),
              (std::vector<std::string>{"ZELClientSetNetworkProxyCfg in",
                                        "type:1, servIP:10.0.0.9, servPort:3128, userName:bob, password:******",
                                        "ZELClientSetNetworkProxyCfg out"}));
        const ZELNetworkProxyConfig& stored = ZELClientGetNetworkProxyCfg();
    EXPECT_EQ(stored.type, ZELNetworkProxyHttp);
    EXPECT_EQ(stored.servIP, "10.0.0.9");
    EXPECT_EQ(stored.servPort, 3128);
    EXPECT_EQ(stored.userName, "bob");
    EXPECT_EQ(stored.password, zeltest::kTestProxyPassword);
    EXPECT_EQ(ZELClientGetCurrentNetworkProxyType(), ZELNetworkProxyHttp);
    // Internal readers get a copy of the same values.
    const ZELNetworkProxyConfig copy = zel::Config::Instance().Proxy();
    EXPECT_EQ(copy.servIP, "10.0.0.9");
    EXPECT_EQ(copy.password, zeltest::kTestProxyPassword);
}

// The mask has a fixed width, so the log tells neither the length of a password nor whether one
// was set.
TEST_F(ConfigTest, EmptyPasswordStillSixAsterisks) {
    const ZELNetworkProxyConfig proxy{ZELNetworkProxySock5, "", 0, "", ""};
    ZELClientSetNetworkProxyCfg(&proxy);
    EXPECT_EQ(logger.Count("type:3, servIP:, servPort:0, userName:, password:******"), 1u);
}

// A null record is ignored apart from the two traces: the earlier record stays, and no line with
// its fields is written.
TEST_F(ConfigTest, NullProxyRecordChangesNothing) {
    const ZELNetworkProxyConfig proxy{ZELNetworkProxyHttp, "10.0.0.9", 3128, "bob", zeltest::kTestProxyPassword};
    ZELClientSetNetworkProxyCfg(&proxy);
    logger.Clear();
    ZELClientSetNetworkProxyCfg(nullptr);
    EXPECT_EQ(ZELClientGetNetworkProxyCfg().servIP, "10.0.0.9");
    EXPECT_EQ(logger.Texts(),
              (std::vector<std::string>{"ZELClientSetNetworkProxyCfg in", "ZELClientSetNetworkProxyCfg out"}));
}

// The getters return references to the stored objects, so references taken before a set call have
// to show the values written by it.
TEST_F(ConfigTest, GettersHandOutTheStoredValues) {
    ZELNetworkProxyConfig& record = ZELClientGetNetworkProxyCfg();
    std::string& serverIP = ZELClientGetTunnelServerIP();
    EXPECT_EQ(&record, &ZELClientGetNetworkProxyCfg());
    const ZELNetworkProxyConfig proxy{ZELNetworkProxyHttp, "h", 1, "u", zeltest::kTestProxyPassword};
    ZELClientSetNetworkProxyCfg(&proxy);
    EXPECT_EQ(record.servIP, "h");
    // The address is stored as given, with no trimming or format check. The logged line therefore
    // has two spaces after the colon, one from the message and one from the value.
    ZELClientSetTunnelServerIP(" not checked ");
    EXPECT_EQ(serverIP, " not checked ");
    EXPECT_EQ(zel::Config::Instance().TunnelServerIP(), " not checked ");
    EXPECT_EQ(logger.Count("serverip:  not checked "), 1u);
    EXPECT_EQ(logger.Count("ZELClientSetTunnelServerIP in"), 1u);
}

}  // namespace
