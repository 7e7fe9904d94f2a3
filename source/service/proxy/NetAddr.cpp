/*
 * Converts between address text and socket address records, orders the records for use as table
 * keys, and keeps a process-wide list of this host's IPv4 addresses. Readers of a record go
 * through HoldsV4 and HoldsV6, which check length before family, while the ordering reads byte by
 * byte through ByteAt and so accepts malformed records too. The address list sits in one cache
 * behind a mutex; GetLocalAddressList fills it and IsLocalAddress searches a copy.
 */
#include "service/proxy/NetAddr.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>

#include "log/Log.h"

namespace zel {
namespace {

// NetAddr's lengths double as the sizes of the system structures, so a platform where they differ
// must fail to build.
static_assert(sizeof(sockaddr_in) == kNetAddrLenV4, "IPv4 record length");
static_assert(sizeof(sockaddr_in6) == kNetAddrLenV6, "IPv6 record length");

// Byte offsets inside the records, as the system lays them out.
constexpr size_t kPortOffset = offsetof(sockaddr_in, sin_port);
constexpr size_t kV4AddrOffset = offsetof(sockaddr_in, sin_addr);
constexpr size_t kV6FlowOffset = offsetof(sockaddr_in6, sin6_flowinfo);
constexpr size_t kV6AddrOffset = offsetof(sockaddr_in6, sin6_addr);
constexpr size_t kV6ScopeOffset = offsetof(sockaddr_in6, sin6_scope_id);

// A record shorter than an IPv4 address has no usable family, whatever its bytes say; -1 then
// matches neither family.
int Family(const NetAddr& address) {
    return address.addrLen < kNetAddrLenV4 ? -1 : address.addr.ss_family;
}

bool HoldsV4(const NetAddr& address) { return Family(address) == platform::kFamilyInet; }
bool HoldsV6(const NetAddr& address) { return Family(address) == platform::kFamilyInet6; }

const sockaddr_in& AsV4(const NetAddr& address) {
    return *reinterpret_cast<const sockaddr_in*>(&address.addr);
}
const sockaddr_in6& AsV6(const NetAddr& address) {
    return *reinterpret_cast<const sockaddr_in6*>(&address.addr);
}

// A byte of the meaningful part; bytes past addrLen read as 0, so a
// malformed record is still ordered without looking beyond its length.
uint32_t ByteAt(const NetAddr& address, size_t at) {
    // A negative addrLen is raised to 0 before it becomes unsigned, where it would turn huge, and
    // a too large one is capped at the storage size.
    const size_t meaningful = std::min<size_t>(std::max(address.addrLen, 0), sizeof address.addr);
    return at < meaningful ? reinterpret_cast<const uint8_t*>(&address.addr)[at] : 0;
}

// Builds the value from the highest byte down. Port 8080 lies in memory as 1F 90 and reads as
// 0x901F, 36895, the same on every host byte order.
uint32_t LittleEndianAt(const NetAddr& address, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = width; i > 0; --i) value = (value << 8) | ByteAt(address, at + i - 1);
    return value;
}

int16_t SignedFamily(const NetAddr& address) { return static_cast<int16_t>(LittleEndianAt(address, 0, 2)); }

// The little-endian fields compared after addrLen and family, in order.
size_t OrderKeys(const NetAddr& address, uint32_t (&keys)[7]) {
    // Returns how many keys were filled: 2 for IPv4, 7 for any other family, which is read with
    // the IPv6 layout. The rest of the array stays unset, so a reader must stop at the count.
    size_t count = 0;
    if (SignedFamily(address) == platform::kFamilyInet) {
        keys[count++] = LittleEndianAt(address, kV4AddrOffset, 4);
        keys[count++] = LittleEndianAt(address, kPortOffset, 2);
        return count;
    }
    for (size_t word = 0; word < 4; ++word) keys[count++] = LittleEndianAt(address, kV6AddrOffset + 4 * word, 4);
    keys[count++] = LittleEndianAt(address, kPortOffset, 2);
    keys[count++] = LittleEndianAt(address, kV6FlowOffset, 4);
    keys[count++] = LittleEndianAt(address, kV6ScopeOffset, 4);
    return count;
}

// The mutex guards addresses only. The source is atomic because GetLocalAddressList reads it
// without holding the lock.
struct LocalAddressCache {
    std::mutex mutex;
    std::list<std::string> addresses;
    std::atomic<HostAddressSource> source{nullptr};
};

LocalAddressCache& Cache() {
    static LocalAddressCache cache;
    return cache;
}

}  // namespace

NetAddr MakeNetAddr(unsigned short port, const std::string& text) {
    NetAddr result;
    boost::system::error_code error;
    const boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(text, error);
    if (!error) {
        auto& out = *reinterpret_cast<sockaddr_in6*>(&result.addr);
        out.sin6_family = platform::kFamilyInet6;
        out.sin6_port = htons(port);
        const auto bytes = v6.to_bytes();
        std::memcpy(&out.sin6_addr, bytes.data(), bytes.size());
        result.addrLen = kNetAddrLenV6;
        return result;
    }
    boost::asio::ip::address_v4 v4 = boost::asio::ip::make_address_v4(text, error);
    if (error) v4 = boost::asio::ip::address_v4::any();
    auto& out = *reinterpret_cast<sockaddr_in*>(&result.addr);
    out.sin_family = platform::kFamilyInet;
    out.sin_port = htons(port);
    const auto bytes = v4.to_bytes();
    std::memcpy(&out.sin_addr, bytes.data(), bytes.size());
    result.addrLen = kNetAddrLenV4;
    return result;
}

bool IsAddressText(const std::string& text) {
    boost::system::error_code error;
    boost::asio::ip::make_address(text, error);
    return !error;
}

NetAddr NetAddrFromStorage(const sockaddr_storage& storage) {
    NetAddr result;
    // The whole storage is copied for any family; with an unknown one addrLen stays 0, so the
    // readers here treat the record as holding no address.
    result.addr = storage;
    if (storage.ss_family == platform::kFamilyInet) result.addrLen = kNetAddrLenV4;
    if (storage.ss_family == platform::kFamilyInet6) result.addrLen = kNetAddrLenV6;
    return result;
}

std::string NetAddrIP(const NetAddr& address) {
    if (HoldsV4(address)) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &AsV4(address).sin_addr, bytes.size());
        return boost::asio::ip::address_v4(bytes).to_string();
    }
    // An IPv6 family with a length too short for its 16 address bytes holds
    // no address that could be printed.
    if (HoldsV6(address) && address.addrLen >= kNetAddrLenV6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &AsV6(address).sin6_addr, bytes.size());
        return boost::asio::ip::address_v6(bytes).to_string();
    }
    return std::string();
}

unsigned short NetAddrPort(const NetAddr& address) {
    if (!HoldsV4(address) && !HoldsV6(address)) return 0;
    // Both layouts keep the port at the same offset, so the IPv4 view serves IPv6 records as well.
    return ntohs(AsV4(address).sin_port);
}

bool NetAddrLess(const NetAddr& a, const NetAddr& b) {
    if (a.addrLen != b.addrLen) return a.addrLen < b.addrLen;
    const int16_t familyA = SignedFamily(a);
    const int16_t familyB = SignedFamily(b);
    if (familyA != familyB) return familyA < familyB;
    uint32_t keysA[7];
    uint32_t keysB[7];
    // Length and family are equal by now, so both calls fill the same number of keys and one count
    // serves for both.
    const size_t count = OrderKeys(a, keysA);
    OrderKeys(b, keysB);
    for (size_t i = 0; i < count; ++i) {
        if (keysA[i] != keysB[i]) return keysA[i] < keysB[i];
    }
    // Equal records are not less than each other, which ordered containers require.
    return false;
}

bool GetLocalAddressList(std::list<std::string>& out) {
    LocalAddressCache& cache = Cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (!cache.addresses.empty()) {
            out = cache.addresses;
            return true;
        }
    }
    out.clear();
    // Looked up outside the lock: a slow resolver must not hold up threads
    // that find the cache filled. Two first callers may both look up; the
    // first to find addresses fills the cache.
    const HostAddressSource source = cache.source.load();
    const platform::HostLookup found = source ? source(out) : platform::HostIPv4Addresses(out);
    if (found == platform::HostLookup::kNoHostName) {
        out.clear();
        ZEL_WARN("gethostname fail.");
        return false;
    }
    if (found == platform::HostLookup::kNoHostEntry) {
        out.clear();
        ZEL_WARN("gethostbyname fail.");
        return false;
    }
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Checked again because another thread may have filled the cache during the lookup. This
    // caller still returns its own result, and an empty one leaves the cache empty, so the next
    // call looks again.
    if (cache.addresses.empty()) cache.addresses = out;
    return !out.empty();
}

bool IsLocalAddress(const std::string& text) {
    std::list<std::string> addresses;
    // The result can be ignored: a failed lookup leaves the list empty, and nothing is found in
    // it.
    GetLocalAddressList(addresses);
    return std::find(addresses.begin(), addresses.end(), text) != addresses.end();
}

// Does not empty the cache: a new source is asked only when no addresses are cached, hence after
// ClearLocalAddressCache if a lookup has succeeded.
void SetHostAddressSource(HostAddressSource source) { Cache().source.store(source); }

void ClearLocalAddressCache() {
    LocalAddressCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.addresses.clear();
}

}  // namespace zel
