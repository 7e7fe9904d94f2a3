// Opening channels through ZELClientInitProxyChannel: refusals, reuse,
// one listener per destination, the bypass of this host's own addresses.
#include <cstring>
#include <list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelHarness.h"
#include "platform/Platform.h"
#include "service/proxy/NetAddr.h"
#include "support/LoopbackClient.h"
#include "support/SocketFd.h"
#include "zelclient.h"

namespace zeltest {
namespace {

constexpr char kDisabledLine[] = "zelproxy is disabled, init channel return fail.";

// Every byte is set, padding and unused tail included, so Untouched can show that a refused call
// wrote nothing. With a pattern such as 0xA5, a call that merely zeroed the storage is noticed
// too.
sockaddr_storage Filled(unsigned char pattern) {
    sockaddr_storage storage;
    std::memset(&storage, pattern, sizeof storage);
    return storage;
}

// Goes through the whole storage and not just the address fields, so a write to the family, the
// port or the padding counts as a change. The pattern has to be the one given to Filled.
bool Untouched(const sockaddr_storage& storage, unsigned char pattern) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&storage);
    for (size_t i = 0; i < sizeof storage; ++i) {
        if (bytes[i] != pattern) return false;
    }
    return true;
}

TEST_F(ChannelTest, ListensOnLoopbackWithSystemPortAndAcceptsConnections) {
    const uint16_t port = OpenChannel("127.0.0.2", 8080);
    EXPECT_NE(port, 0);
    EXPECT_EQ(logger.Count(SuccLine(port, "127.0.0.2", 8080)), 1u);
    LoopbackClient client("127.0.0.1", port);
    EXPECT_TRUE(client.Connected());
}

TEST_F(ChannelTest, SecondCallForOneDestinationReusesListenerSilently) {
    const uint16_t first = OpenChannel("127.0.0.2", 7000, ZELProxyChannelResumable);
    const size_t linesAfterFirst = logger.Lines().size();
    // The type differs from the first call's, yet the same port must come back: the type plays no
    // part in finding an existing listener.
    const uint16_t second = OpenChannel("127.0.0.2", 7000, ZELProxyChannelDetect);
    EXPECT_EQ(first, second);
    EXPECT_EQ(logger.Lines().size(), linesAfterFirst) << "reuse must not log";
    EXPECT_EQ(logger.CountContaining("proxy init channel("), 1u);
}

TEST_F(ChannelTest, DestinationsDifferingInPortGetTwoListeners) {
    const uint16_t a = OpenChannel("127.0.0.2", 7000);
    const uint16_t b = OpenChannel("127.0.0.2", 7001);
    EXPECT_NE(a, b);
    EXPECT_EQ(logger.Count(SuccLine(a, "127.0.0.2", 7000)), 1u);
    EXPECT_EQ(logger.Count(SuccLine(b, "127.0.0.2", 7001)), 1u);
    LoopbackClient clientA("127.0.0.1", a);
    LoopbackClient clientB("127.0.0.1", b);
    EXPECT_TRUE(clientA.Connected());
    EXPECT_TRUE(clientB.Connected());
}

// The whole sockaddr_in6 is the key: addresses that differ only in their
// last bytes are distinct destinations, and the listener is still IPv4.
TEST_F(ChannelTest, Ipv6DestinationIsKeyedWholeAndListensOnIpv4Loopback) {
    // ::1 and ::2 differ only in the last byte, while ::1 and 2001:db8::1 share the last byte and
    // differ at the front. A key cut short at either end would merge one of these pairs.
    const uint16_t one = OpenChannel("::1", 9000);
    const uint16_t two = OpenChannel("::2", 9000);
    const uint16_t far = OpenChannel("2001:db8::1", 9000);
    EXPECT_NE(one, two);
    EXPECT_NE(one, far);
    EXPECT_NE(two, far);
    // Shows that the three ports differ because of their keys, and not because each call makes a
    // new listener.
    EXPECT_EQ(OpenChannel("::1", 9000), one);
    EXPECT_EQ(logger.Count(SuccLine(one, "::1", 9000)), 1u);
    EXPECT_EQ(logger.Count(SuccLine(far, "2001:db8::1", 9000)), 1u);
}

// Whatever the destination's family, the library listens on 127.0.0.1 only:
// every listening socket of this process but the fake server's is a
// channel's, bound to 127.0.0.1, and no channel has a second one elsewhere.
TEST_F(ChannelTest, EveryListenerOfTheLibraryIsOnIpv4LoopbackOnly) {
    // A set, so two destinations sharing one port would leave fewer than five entries and stop the
    // test at the size check.
    std::set<uint16_t> channels;
    for (const char* ip : {"10.9.8.7", "198.51.100.3", "::1", "2001:db8::7", "::ffff:10.1.2.3"}) {
        channels.insert(OpenChannel(ip, 9100));
    }
    ASSERT_EQ(channels.size(), 5u);
    std::set<uint16_t> seen;
    for (const ListeningSocket& socket : ListenersOfThisProcess()) {
        if (socket.port == server->Port()) continue;
        EXPECT_EQ(socket.family, Family::IPv4) << socket.ip << ":" << socket.port;
        EXPECT_EQ(socket.ip, "127.0.0.1") << socket.port;
        EXPECT_EQ(channels.count(socket.port), 1u) << "a listener no channel reported: " << socket.ip << ":"
                                                   << socket.port;
        EXPECT_TRUE(seen.insert(socket.port).second) << "two listeners on " << socket.port;
    }
    // The loop shows that each listener found belongs to a channel; this adds the reverse, that
    // each of the five channels was found listening.
    EXPECT_EQ(seen, channels);
}

struct BypassCase {
    const char* ip;
    uint16_t port;
    const char* line;
};

// GoogleTest prints a case's parameter through this operator; without it a failure would show the
// struct's raw bytes, pointers included.
std::ostream& operator<<(std::ostream& out, const BypassCase& c) { return out << c.ip << ":" << c.port; }

class BypassTest : public ChannelTest, public ::testing::WithParamInterface<BypassCase> {};

// The host's own address comes from the address seam, so the test does not
// depend on what this machine's name resolves to.
zel::platform::HostLookup OwnAddresses(std::list<std::string>& out) {
    out = {"192.0.2.7", "198.51.100.20"};
    return zel::platform::HostLookup::kOk;
}

TEST_P(BypassTest, LocalDestinationIsRefusedAndLocalLeftAlone) {
    // Addresses remembered from an earlier lookup would hide the source set on the next line, so
    // both steps come before the channel call.
    zel::ClearLocalAddressCache();
    zel::SetHostAddressSource(&OwnAddresses);
    sockaddr_storage local = Filled(0xA5);
    EXPECT_FALSE(ZELClientInitProxyChannel(Destination(GetParam().ip, GetParam().port), local,
                                           ZELProxyChannelResumable));
    EXPECT_TRUE(Untouched(local, 0xA5));
    EXPECT_EQ(logger.Count(GetParam().line), 1u);
    EXPECT_EQ(logger.CountContaining("proxy init channel"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    OwnHost, BypassTest,
    ::testing::Values(BypassCase{"127.0.0.1", 80, "destAddr 127.0.0.1:80 is localhost or in lan addr, bypass zelproxy."},
                      BypassCase{"198.51.100.20", 443,
                                 "destAddr 198.51.100.20:443 is localhost or in lan addr, bypass zelproxy."}));

TEST_F(ChannelTest, NeighboursOfOwnAddressesAreTunnelled) {
    zel::ClearLocalAddressCache();
    zel::SetHostAddressSource(&OwnAddresses);
    for (const char* ip : {"127.0.0.2", "198.51.100.2", "192.0.2.70", "::1"}) OpenChannel(ip, 80);
    EXPECT_EQ(logger.CountContaining("bypass zelproxy"), 0u);
}

TEST_F(ChannelTest, RefusedWhileStoppedAndAcceptedAgainAfterStart) {
    ZELClientStop();
    sockaddr_storage local = Filled(0);
    EXPECT_FALSE(ZELClientInitProxyChannel(Destination("127.0.0.2", 80), local, ZELProxyChannelResumable));
    EXPECT_EQ(logger.Count(kDisabledLine), 1u);
    // Start alone is enough after Stop; a new ZELClientInit is needed only after ZELClientClean,
    // as in the last test here.
    ASSERT_TRUE(ZELClientStart());
    OpenChannel("127.0.0.2", 80);
}

TEST_F(ChannelTest, ChannelsStayOpenAcrossStop) {
    const uint16_t port = OpenChannel("127.0.0.2", 80);
    ZELClientStop();
    // Connects only after Stop, so it is the listener that must survive, and not just a session
    // that was already running.
    LoopbackClient client("127.0.0.1", port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.WriteAll("still tunnelled"));
    EXPECT_EQ(client.ReadExactly(15), "still tunnelled");
}

// A plain TEST, without the ChannelTest fixture, because the library must not have been
// initialised here. The logger is therefore installed by hand instead of through ZELClientInit.
TEST(ChannelBeforeSetUp, ForwardingExportsAnswerAsBeforeInit) {
    RecordingLogger logger;
    ZELClientSetLogger(&logger);
    sockaddr_storage local = Filled(0x11);
    EXPECT_FALSE(ZELClientInitProxyChannel(Destination("127.0.0.2", 80), local, ZELProxyChannelDirect));
    EXPECT_TRUE(Untouched(local, 0x11));
    ZELClientResetTcpToAccess("127.0.0.2", 80);
    EXPECT_EQ(ZELClientGetPublicIP("127.0.0.2", 80, "127.0.0.1", 5000), "");
    EXPECT_EQ(ZELClientGetDetectSessionNum(), 0u);
    EXPECT_EQ(logger.Count("ZELClientInitProxyChannel invoked before ZELClientInit."), 1u);
    EXPECT_EQ(logger.Count("ZELClientResetTcpToAccess invoked before ZELClientInit."), 1u);
    // The logger is a local of this test, so the library must let go of its pointer before the
    // object is destroyed.
    ZELClientSetLogger(nullptr);
}

TEST_F(ChannelTest, CleanClosesListenersAndNextInitStartsFresh) {
    const uint16_t port = OpenChannel("127.0.0.2", 80);
    ZELClientClean();
    // Checked without waiting: the listener has to be closed by the time ZELClientClean returns.
    EXPECT_FALSE(ListensInThisProcess(port));
    ASSERT_TRUE(ZELClientInit(&logger));
    ASSERT_TRUE(ZELClientStart());
    const uint16_t again = OpenChannel("127.0.0.2", 80);
    // The same logger serves both set-ups, so one line from before Clean and one from after make
    // two. The ports are not compared, since the system may hand out the same number again.
    EXPECT_EQ(logger.CountContaining("proxy init channel(127.0.0.1:"), 2u);
    LoopbackClient client("127.0.0.1", again);
    ASSERT_TRUE(client.WriteAll("fresh"));
    EXPECT_EQ(client.ReadExactly(5), "fresh");
}

}  // namespace
}  // namespace zeltest
