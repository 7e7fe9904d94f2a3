/*
 * Linux versions of the system services the library asks for: socket queue figures, thread id,
 * local time, host addresses and the module's own version. For the version, ModulePath finds the
 * file that contains kVersionRecord, and ReadFileVersion loads a file whole, lets ReadSection pick
 * out the version section by name, and checks the magic before using the numbers.
 */
#include "platform/Platform.h"

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <netdb.h>
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "ZelVersion.h"

namespace zel {
namespace platform {
namespace {

// The version record the build stamps into the module file; read back from
// the file (not from memory) so the text names the file actually loaded.
struct VersionRecord {
    char magic[8];
    uint32_t numbers[4];
};

// The section name must match the one ReadFileVersion looks up, and the address of this record is
// what ModulePath resolves. The + 0 still yields a number if ZEL_VERSION_TWEAK is defined but
// empty.
__attribute__((used, section(".zel_version"))) const VersionRecord kVersionRecord = {
    {'Z', 'E', 'L', 'V', 'E', 'R', '0', '1'},
    {ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR, ZEL_VERSION_PATCH, ZEL_VERSION_TWEAK + 0}};

// 256 MiB; a larger file is refused before a buffer is allocated for it.
constexpr size_t kMaxModuleBytes = 256u << 20;

// Walks the section header table of a 64-bit ELF image and copies the first section with this name
// to out, which stays untouched on failure.
bool ReadSection(const std::vector<char>& image, const char* name, std::string& out) {
    if (image.size() < sizeof(Elf64_Ehdr)) return false;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return false;
    const uint64_t tableEnd = header.e_shoff + uint64_t(header.e_shnum) * sizeof(Elf64_Shdr);
    if (header.e_shentsize != sizeof(Elf64_Shdr) || tableEnd > image.size() || header.e_shstrndx >= header.e_shnum)
        return false;
    // Entries are copied out because their offset in the byte buffer need not be aligned for
    // Elf64_Shdr.
    auto section = [&](unsigned index) {
        Elf64_Shdr s;
        std::memcpy(&s, image.data() + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof s);
        return s;
    };
    // Section names are offsets into this string table, so it has to be located before any name
    // can be compared.
    const Elf64_Shdr names = section(header.e_shstrndx);
    if (names.sh_offset + names.sh_size > image.size()) return false;
    const size_t nameLen = std::strlen(name);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr s = section(i);
        if (s.sh_name + nameLen + 1 > names.sh_size) continue;
        // Comparing the NUL too keeps a longer name that merely starts with this one from
        // matching.
        if (std::memcmp(image.data() + names.sh_offset + s.sh_name, name, nameLen + 1) != 0) continue;
        // A NOBITS section takes up no room in the file, so it has no bytes to copy.
        if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > image.size()) return false;
        out.assign(image.data() + s.sh_offset, s.sh_size);
        return true;
    }
    return false;
}

}  // namespace

// For 65536 bytes this asks for 32768, which the kernel doubles back to 65536.
int SocketBufferRequest(int effective) { return effective / 2; }

bool UnacknowledgedBytes(int socket, size_t& bytes) {
    int value = 0;
    if (::ioctl(socket, SIOCOUTQ, &value) != 0 || value < 0) return false;
    bytes = static_cast<size_t>(value);
    return true;
}

int CurrentThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

std::tm LocalTime(std::time_t utcSeconds) {
    std::tm local{};
    ::localtime_r(&utcSeconds, &local);
    return local;
}

std::string ModulePath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&kVersionRecord), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

bool ReadFileVersion(const std::string& modulePath, FileVersion& version) {
    // Opening at the end lets tellg report the file size; the seek to 0 below is then needed
    // before reading.
    std::ifstream file(modulePath, std::ios::binary | std::ios::ate);
    if (!file) return false;
    const std::streamoff size = file.tellg();
    if (size <= 0 || static_cast<size_t>(size) > kMaxModuleBytes) return false;
    std::vector<char> image(static_cast<size_t>(size));
    file.seekg(0);
    if (!file.read(image.data(), size)) return false;
    std::string bytes;
    if (!ReadSection(image, ".zel_version", bytes) || bytes.size() < sizeof(VersionRecord)) return false;
    VersionRecord record;
    std::memcpy(&record, bytes.data(), sizeof record);
    if (std::memcmp(record.magic, kVersionRecord.magic, sizeof record.magic) != 0) return false;
    version = {record.numbers[0], record.numbers[1], record.numbers[2], record.numbers[3]};
    return true;
}

const char* PlatformName() { return "Linux"; }

HostLookup HostIPv4Addresses(std::list<std::string>& out) {
    char name[128] = {};
    // The last byte is withheld from gethostname, so a name cut to fit still ends in NUL.
    if (::gethostname(name, sizeof name - 1) != 0) return HostLookup::kNoHostName;
    addrinfo hints{};
    // IPv4 only, which the cast to sockaddr_in relies on; naming one socket type avoids getting an
    // address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* entries = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &entries) != 0 || entries == nullptr) return HostLookup::kNoHostEntry;
    for (const addrinfo* entry = entries; entry != nullptr; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        // Appends, so whatever the caller already had in out stays in front.
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    ::freeaddrinfo(entries);
    return HostLookup::kOk;
}

}  // namespace platform
}  // namespace zel
