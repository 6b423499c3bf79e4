/*
 * Works out the loss or jitter to impose by taking the largest of a configured value and the
 * matching values in a memory-mapped table. Both public value methods end in effective, which maps
 * the table on demand, looks for the object's own entry and then for the one named "*". The
 * mapping is shared by the whole process through one atomic pointer: openTable publishes it once,
 * and this code does not unmap it, so readers need no lock afterwards.
 */
#include "group/TransportImpairment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "foundation/Environment.h"
#include "foundation/FileUtils.h"

namespace {

constexpr std::uint32_t kMagic = 0x564B494Du;  // "VKIM"
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kEntrySize = 80;
constexpr std::size_t kMaxNameLength = 95;
// Offsets of the 32-bit values in an entry.
constexpr std::size_t kRxLossOffset = 48;

std::mutex tableMutex;
std::atomic<std::uint8_t*> table{nullptr};

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
std::uint32_t readLittleEndian(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void writeLittleEndian(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The last entry, index 63, starts at 16 + 63 * 80 = 5056 and ends at 5136, which is kTableSize.
std::uint8_t* entryAt(std::uint8_t* base, std::size_t index) {
    return base + kHeaderSize + index * kEntrySize;
}

// A free entry matches no name. At most 48 bytes are compared, so a name that fills its field
// needs no closing NUL.
bool nameMatches(const std::uint8_t* entry, const std::string& name) {
    if (entry[0] == 0) {
        return false;
    }
    return std::strncmp(reinterpret_cast<const char*>(entry), name.c_str(), TransportImpairment::kNameLength) == 0;
}

// The value is written by another process while this one reads.
std::int32_t readCounter(std::uint8_t* entry, bool transmit, int kind) {
    // Receive loss, transmit loss, receive jitter, transmit jitter.
    const std::size_t offset = kRxLossOffset + static_cast<std::size_t>(kind) * 8 + (transmit ? 4 : 0);
    // Transmit jitter, for example, is at 48 + 1 * 8 + 4 = 60. Header, entry and value offsets are
    // multiples of 4 from a page-aligned base, which gives atomic_ref the alignment it requires.
    auto* value = reinterpret_cast<std::int32_t*>(entry + offset);
    // Little-endian on the platforms this runs on.
    return std::atomic_ref<std::int32_t>(*value).load(std::memory_order_relaxed);
}

}  // namespace

TransportImpairment::TransportImpairment(std::string name) : name_(std::move(name)) {
    if (name_.size() > kMaxNameLength) {
        name_.resize(kMaxNameLength);
    }
}

std::string TransportImpairment::tablePath() {
    const std::string configured = Utils::getEnvString("VKL_IMPAIR_PATH", "");
    if (!configured.empty()) {
        return configured;
    }
    // The effective user id is also what openTable compares with the file's owner.
    return Utils::tempDirectory() + "/vkl-transport-impair-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

bool TransportImpairment::openTable() {
    if (table.load(std::memory_order_acquire) != nullptr) {
        return true;
    }
    std::lock_guard<std::mutex> lock(tableMutex);
    // Another thread may have mapped the table while this one waited for the mutex.
    if (table.load(std::memory_order_acquire) != nullptr) {
        return true;
    }
    const std::string path = tablePath();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // The checks go through the descriptor, so they concern the very file that was opened. The
    // size is set before mapping because touching a mapped page beyond the end of a file raises
    // SIGBUS.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        (static_cast<std::size_t>(info.st_size) != kTableSize && ::ftruncate(fd, kTableSize) != 0)) {
        ::close(fd);
        return false;
    }
    void* view = ::mmap(nullptr, kTableSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED) {
        return false;
    }
    auto* base = static_cast<std::uint8_t*>(view);
    // A newly created file reads as zeros, fails this test and gets its header here.
    if (readLittleEndian(base) != kMagic || readLittleEndian(base + 4) != kVersion ||
        readLittleEndian(base + 8) != kEntryCount) {
        std::memset(base + 12, 0, kTableSize - 12);
        writeLittleEndian(base, kMagic);
        writeLittleEndian(base + 4, kVersion);
        writeLittleEndian(base + 8, kEntryCount);
    }
    // Stored last, with release order, so a thread that sees the pointer also sees the header
    // written above.
    table.store(base, std::memory_order_release);
    return true;
}

int TransportImpairment::findEntry() {
    std::uint8_t* base = table.load(std::memory_order_acquire);
    if (base == nullptr || name_.empty()) {
        return -1;
    }
    // The name is compared again because another process may have freed or renamed the entry since
    // it was cached.
    if (cachedIndex_ >= 0 && nameMatches(entryAt(base, static_cast<std::size_t>(cachedIndex_)), name_)) {
        return cachedIndex_;
    }
    cachedIndex_ = -1;
    for (std::size_t i = 0; i < kEntryCount; ++i) {
        if (nameMatches(entryAt(base, i), name_)) {
            cachedIndex_ = static_cast<int>(i);
            break;
        }
    }
    return cachedIndex_;
}

// With -5 configured, 20 in the group's entry and 30 in the "*" entry, the value goes 0, 20, 30.
// The table can raise a configured value but not lower it, and without a table the configured
// value stands.
std::int32_t TransportImpairment::effective(std::int32_t configured, bool transmit, Kind kind) {
    std::int32_t value = std::max(configured, 0);
    if (!openTable()) {
        return value;
    }
    std::uint8_t* base = table.load(std::memory_order_acquire);
    if (const int index = findEntry(); index >= 0) {
        value = std::max(value, readCounter(entryAt(base, static_cast<std::size_t>(index)), transmit, kind));
    }
    static const std::string kEveryGroup = "*";
    for (std::size_t i = 0; i < kEntryCount; ++i) {
        std::uint8_t* entry = entryAt(base, i);
        if (nameMatches(entry, kEveryGroup)) {
            value = std::max(value, readCounter(entry, transmit, kind));
            break;
        }
    }
    return std::max(value, 0);
}

std::int32_t TransportImpairment::effectiveLoss(std::int32_t configured, bool transmit) {
    return effective(configured, transmit, kLoss);
}

std::int32_t TransportImpairment::effectiveJitter(std::int32_t configured, bool transmit) {
    return effective(configured, transmit, kJitter);
}
