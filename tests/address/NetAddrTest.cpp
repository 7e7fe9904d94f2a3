/*
 * Pins the socket address record built from a port and a text, the order that compares such
 * records, and the cached list of the host's own addresses. The record tests build with
 * MakeNetAddr, alter the storage or the length by hand and read back through NetAddrIP and
 * NetAddrPort. The cache tests replace the host lookup with a fake steered by globals, which the
 * fixture resets together with the cache, because both outlive a single test. The last test runs
 * without the fixture against the real lookup and therefore clears the cache itself.
 */
#include "service/proxy/NetAddr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "log/HostLog.h"
#include "support/RecordingLogger.h"

namespace {

using zel::MakeNetAddr;
using zel::NetAddr;
using zel::NetAddrIP;
using zel::NetAddrLess;
using zel::NetAddrPort;
using zel::platform::HostLookup;

// Raw view of the socket address: the port is at offset 2 and an IPv4 address at offset 4. Valid
// only while the record lives.
const uint8_t* Bytes(const NetAddr& address) { return reinterpret_cast<const uint8_t*>(&address.addr); }

TEST(NetAddr, IPv4RecordLayout) {
    const NetAddr address = MakeNetAddr(8080, "10.1.2.3");
    EXPECT_EQ(address.addrLen, 16);
    EXPECT_EQ(address.addr.ss_family, AF_INET);
    const std::vector<uint8_t> portAndAddress(Bytes(address) + 2, Bytes(address) + 8);
    EXPECT_EQ(portAndAddress, (std::vector<uint8_t>{0x1F, 0x90, 10, 1, 2, 3}));
    EXPECT_EQ(std::vector<uint8_t>(Bytes(address) + 8, Bytes(address) + 16), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(NetAddrIP(address), "10.1.2.3");
    EXPECT_EQ(NetAddrPort(address), 8080);
}

TEST(NetAddr, IPv6RecordLayout) {
    const NetAddr address = MakeNetAddr(443, "::1");
    EXPECT_EQ(address.addrLen, 28);
    EXPECT_EQ(address.addr.ss_family, AF_INET6);
    const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(&address.addr);
    EXPECT_EQ(v6.sin6_flowinfo, 0u);
    EXPECT_EQ(v6.sin6_scope_id, 0u);
    // Of the sixteen address bytes ::1 sets only the last.
    EXPECT_EQ(v6.sin6_addr.s6_addr[15], 1);
    EXPECT_EQ(NetAddrIP(address), "::1");
    EXPECT_EQ(NetAddrPort(address), 443);
    EXPECT_EQ(NetAddrIP(MakeNetAddr(1, "2001:db8::8:800:200c:417a")), "2001:db8::8:800:200c:417a");
}

// A host name is not resolved and a partial address is not completed. The port survives the failed
// parse, so the result is a usable "any" address on port 80.
TEST(NetAddr, TextThatIsNoAddressGivesAnyIPv4) {
    for (const char* text : {"example.com", "", "10.0.0", "1.2.3.4.5", "::g"}) {
        const NetAddr address = MakeNetAddr(80, text);
        EXPECT_EQ(address.addrLen, 16) << text;
        EXPECT_EQ(NetAddrIP(address), "0.0.0.0") << text;
        EXPECT_EQ(NetAddrPort(address), 80) << text;
    }
}

TEST(NetAddr, RecordWithoutAddressGivesEmptyTextAndPortZero) {
    NetAddr shortRecord = MakeNetAddr(80, "10.1.2.3");
    // The address bytes are still intact here; the length alone makes the record unreadable, even
    // though the port at bytes 2 and 3 lies within 12.
    shortRecord.addrLen = 12;
    EXPECT_EQ(NetAddrIP(shortRecord), "");
    EXPECT_EQ(NetAddrPort(shortRecord), 0);

    NetAddr foreign = MakeNetAddr(80, "10.1.2.3");
    foreign.addr.ss_family = AF_UNIX;
    EXPECT_EQ(NetAddrIP(foreign), "");
    EXPECT_EQ(NetAddrPort(foreign), 0);

    NetAddr truncatedV6 = MakeNetAddr(80, "::1");
    // At 16 bytes the port is still given, but an IPv6 address occupies bytes 8 to 23 and is cut
    // off, so only the text is empty.
    truncatedV6.addrLen = 16;
    EXPECT_EQ(NetAddrIP(truncatedV6), "");
    EXPECT_EQ(NetAddrPort(truncatedV6), 80);
    EXPECT_EQ(NetAddrIP(NetAddr()), "");
}

// The storage carries no length of its own: IPv4 gives 16, IPv6 gives 28, and a family that is
// neither gives 0, which marks a record without an address.
TEST(NetAddr, FromStorageTakesLengthFromFamily) {
    EXPECT_EQ(zel::NetAddrFromStorage(MakeNetAddr(1, "1.2.3.4").addr).addrLen, 16);
    const NetAddr v6 = zel::NetAddrFromStorage(MakeNetAddr(9, "fe80::1").addr);
    EXPECT_EQ(v6.addrLen, 28);
    EXPECT_EQ(NetAddrIP(v6), "fe80::1");
    EXPECT_EQ(NetAddrPort(v6), 9);
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_EQ(zel::NetAddrFromStorage(unix).addrLen, 0);
}

// Sets the two fields MakeNetAddr takes no argument for. The record must be IPv6: in an IPv4 one
// the flow field would overlay the address at offset 4. Works on its own copy.
NetAddr WithV6Extras(NetAddr address, uint32_t flow, uint32_t scope) {
    auto& v6 = *reinterpret_cast<sockaddr_in6*>(&address.addr);
    v6.sin6_flowinfo = flow;
    v6.sin6_scope_id = scope;
    return address;
}

// A pair where `before` must sort strictly ahead of `after`.
struct OrderCase {
    const char* name;
    NetAddr before;
    NetAddr after;
};

TEST(NetAddr, LessOrdersByLittleEndianBytes) {
    const OrderCase cases[] = {
        {"port 80 before 81", MakeNetAddr(80, "1.2.3.4"), MakeNetAddr(81, "1.2.3.4")},
        {"port 256 (01 00) before 80 (00 50)", MakeNetAddr(256, "1.2.3.4"), MakeNetAddr(80, "1.2.3.4")},
        {"9.0.0.1 before 10.0.0.1", MakeNetAddr(80, "9.0.0.1"), MakeNetAddr(80, "10.0.0.1")},
        {"10.0.0.1 before 9.0.0.2", MakeNetAddr(80, "10.0.0.1"), MakeNetAddr(80, "9.0.0.2")},
        {"address decides before port", MakeNetAddr(65535, "1.0.0.1"), MakeNetAddr(1, "2.0.0.1")},
        {"IPv4 before IPv6", MakeNetAddr(80, "255.255.255.255"), MakeNetAddr(1, "::")},
        {"IPv6 first word read little-endian", MakeNetAddr(80, "200::"), MakeNetAddr(80, "1::")},
        {"IPv6 address before port", MakeNetAddr(9, "::1"), MakeNetAddr(1, "::2")},
        {"IPv6 port before flow", WithV6Extras(MakeNetAddr(1, "::1"), 9, 0), MakeNetAddr(2, "::1")},
        {"IPv6 flow before scope", WithV6Extras(MakeNetAddr(1, "::1"), 1, 9), WithV6Extras(MakeNetAddr(1, "::1"), 2, 0)},
        {"IPv6 scope last", WithV6Extras(MakeNetAddr(1, "::1"), 0, 1), WithV6Extras(MakeNetAddr(1, "::1"), 0, 2)},
    };
    for (const OrderCase& c : cases) {
        // Both directions are checked, since a comparison that is true both ways would break
        // sorted containers.
        EXPECT_TRUE(NetAddrLess(c.before, c.after)) << c.name;
        EXPECT_FALSE(NetAddrLess(c.after, c.before)) << c.name;
    }
}

TEST(NetAddr, LessOnEqualRecordsIsFalse) {
    for (const NetAddr& address : {MakeNetAddr(80, "10.0.0.1"), WithV6Extras(MakeNetAddr(1, "::1"), 3, 4), NetAddr()}) {
        // A separate object, so that equality has to come from the contents and not from the same
        // address in memory.
        NetAddr copy = address;
        EXPECT_FALSE(NetAddrLess(address, copy));
        EXPECT_FALSE(NetAddrLess(copy, address));
    }
}

TEST(NetAddr, LessIgnoresBytesBeyondLength) {
    NetAddr a = MakeNetAddr(80, "10.0.0.1");
    NetAddr b = a;
    reinterpret_cast<uint8_t*>(&b.addr)[20] = 0xFF;  // past addrLen 16
    EXPECT_FALSE(NetAddrLess(a, b));
    EXPECT_FALSE(NetAddrLess(b, a));
    // An IPv6 family with only 4 valid bytes. Byte 8 is where the IPv6 address begins, so a
    // comparison trusting the family alone would tell these two apart.
    NetAddr shortA;
    shortA.addrLen = 4;
    shortA.addr.ss_family = AF_INET6;
    NetAddr shortB = shortA;
    reinterpret_cast<uint8_t*>(&shortB.addr)[8] = 0x01;  // past addrLen 4
    EXPECT_FALSE(NetAddrLess(shortA, shortB));
    EXPECT_FALSE(NetAddrLess(shortB, shortA));
}

// A host whose name resolves as the test says, counting the lookups.
std::vector<std::string> gHostAddresses;
// Set before threads start and only read by them, like the address list, so neither needs a lock.
HostLookup gHostResult = HostLookup::kOk;
// Atomic because the concurrent test may run lookups on several threads.
std::atomic<int> gLookups{0};

// Fills the list even when it reports a failure, so the failure test also shows that such a list
// is discarded.
HostLookup FakeHost(std::list<std::string>& out) {
    ++gLookups;
    out.assign(gHostAddresses.begin(), gHostAddresses.end());
    return gHostResult;
}

class LocalAddressTest : public ::testing::Test {
protected:
    // The cache is cleared before the fake is installed, so the first query of a test has to reach
    // FakeHost and the count starts at 0.
    void SetUp() override {
        zel::SetHostLogger(&logger);
        zel::ClearLocalAddressCache();
        gHostAddresses = {"192.168.1.5", "10.0.0.7"};
        gHostResult = HostLookup::kOk;
        gLookups = 0;
        zel::SetHostAddressSource(&FakeHost);
    }
    // Cached fake addresses must not reach a later test, and the logger is a member, so its
    // pointer has to be withdrawn before the fixture is destroyed.
    void TearDown() override {
        zel::SetHostAddressSource(nullptr);
        zel::ClearLocalAddressCache();
        zel::SetHostLogger(nullptr);
    }
    zeltest::RecordingLogger logger;
};

// The rejected texts are an entry with a digit added, one with its last digit changed and one cut
// short, so neither a prefix nor a substring match would pass.
TEST_F(LocalAddressTest, MatchesWholeTextsOnly) {
    EXPECT_TRUE(zel::IsLocalAddress("10.0.0.7"));
    EXPECT_TRUE(zel::IsLocalAddress("192.168.1.5"));
    EXPECT_FALSE(zel::IsLocalAddress("10.0.0.70"));
    EXPECT_FALSE(zel::IsLocalAddress("10.0.0.0"));
    EXPECT_FALSE(zel::IsLocalAddress("10.0.0."));
}

// The old content of the list is replaced, not appended to. After the first success the changed
// host addresses go unnoticed by both functions, which share one cache: three queries after the
// first cost no further lookup.
TEST_F(LocalAddressTest, FirstFillIsKeptAndNotAskedAgain) {
    std::list<std::string> out{"stale"};
    ASSERT_TRUE(zel::GetLocalAddressList(out));
    EXPECT_EQ(out, (std::list<std::string>{"192.168.1.5", "10.0.0.7"}));
    gHostAddresses = {"172.16.0.1"};
    out.clear();
    ASSERT_TRUE(zel::GetLocalAddressList(out));
    EXPECT_EQ(out, (std::list<std::string>{"192.168.1.5", "10.0.0.7"}));
    EXPECT_FALSE(zel::IsLocalAddress("172.16.0.1"));
    EXPECT_EQ(gLookups.load(), 1);
}

TEST_F(LocalAddressTest, FailuresAreLoggedAndAskedAgain) {
    struct Case {
        HostLookup result;
        const char* line;
    };
    for (const Case& c : {Case{HostLookup::kNoHostName, "gethostname fail."},
                          Case{HostLookup::kNoHostEntry, "gethostbyname fail."}}) {
        // Cleared per case, because the two lines counted below come from this case's two queries.
        logger.Clear();
        gHostResult = c.result;
        std::list<std::string> out{"stale"};
        EXPECT_FALSE(zel::GetLocalAddressList(out));
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(zel::IsLocalAddress("10.0.0.7"));
        ASSERT_EQ(logger.Lines().size(), 2u);
        EXPECT_EQ(logger.Lines()[0].level, 2);
        EXPECT_EQ(logger.Lines()[0].text, c.line);
    }
    // Two failing cases with two queries each: no failure was cached. The next query succeeds
    // without the cache being cleared.
    EXPECT_EQ(gLookups.load(), 4);
    gHostResult = HostLookup::kOk;
    EXPECT_TRUE(zel::IsLocalAddress("10.0.0.7"));
}

// A lookup that succeeds with no addresses gives false like a failure, but logs nothing, and the
// next call asks again.
TEST_F(LocalAddressTest, EmptyLookupIsNotCached) {
    gHostAddresses.clear();
    std::list<std::string> out;
    EXPECT_FALSE(zel::GetLocalAddressList(out));
    EXPECT_TRUE(logger.Lines().empty());
    gHostAddresses = {"10.0.0.7"};
    EXPECT_TRUE(zel::GetLocalAddressList(out));
    EXPECT_EQ(gLookups.load(), 2);
}

// Lookups are not counted here, as the number of refills depends on timing; only the result of
// each query is fixed.
TEST_F(LocalAddressTest, ConcurrentHostThreadsSeeOneList) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                // One thread empties the cache at i = 0, 50, 100 and 150 while the others read, so
                // refills race with queries.
                if (t == 0 && i % 50 == 0) zel::ClearLocalAddressCache();
                std::list<std::string> out;
                // A half-filled list would show up as a size other than 2.
                if (!zel::GetLocalAddressList(out) || out.size() != 2 || !zel::IsLocalAddress("10.0.0.7")) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(LocalAddressSystem, RealLookupGivesDottedIPv4Texts) {
    zel::ClearLocalAddressCache();
    std::list<std::string> out;
    // Nothing is cached after a failed lookup, so leaving early needs no cleanup.
    if (!zel::GetLocalAddressList(out)) GTEST_SKIP() << "this host's name does not resolve";
    ASSERT_FALSE(out.empty());
    for (const std::string& text : out) {
        boost::system::error_code error;
        // Only the error code matters; the parsed address is dropped.
        boost::asio::ip::make_address_v4(text, error);
        EXPECT_FALSE(error) << text;
        EXPECT_TRUE(zel::IsLocalAddress(text)) << text;
    }
    zel::ClearLocalAddressCache();
}

}  // namespace
