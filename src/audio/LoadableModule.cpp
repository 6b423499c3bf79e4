/*
 * Loads an external codec module and gives the engine access to the functions it exports. load
 * opens the library, resolves the entry symbol, then passes it a host table holding the address of
 * hostLog and a zeroed module table to fill. Each failing step logs one fatal line and goes
 * through unload, so a failed load leaves no library open. tableFunction then reads addresses out
 * of the filled table, while hostLog carries module messages into the engine's log.
 */
#include "audio/LoadableModule.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "Lm";

using HostLogFunction = std::int32_t (*)(std::int32_t, const char*, const char*, ...);

#pragma pack(push, 1)
// Packing puts logFunction at offset 4, straight after size. Natural alignment on a 64-bit
// platform would move it to offset 8 and grow the table to 16 bytes, breaking the module contract.
struct HostTable {
    std::uint32_t size;
    std::uint64_t logFunction;
};
#pragma pack(pop)
static_assert(sizeof(HostTable) == LoadableModule::kHostTableBytes, "the host table is packed");

std::mutex& hostLogMutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by hostLogMutex().
char hostLogBuffer[LoadableModule::kHostLogBufferBytes];

}  // namespace

LoadableModule::LoadableModule() = default;

LoadableModule::~LoadableModule() {
    unload();
}

bool LoadableModule::load() {
    const char* file = entry_.file.c_str();
    if (!library_.open(file)) {
        LOGF(kTag, "LoadLibrary('%s') failed, errno=%u", file, static_cast<unsigned>(library_.errorCode()));
        LOGD(kTag, "loader said: %s", library_.errorText().c_str());
        unload();
        return false;
    }
    const auto entryPoint = reinterpret_cast<EntryPoint>(library_.symbol(kEntrySymbol));
    if (entryPoint == nullptr) {
        LOGF(kTag, "cannot load symbol '%s', errno=%u", kEntrySymbol, static_cast<unsigned>(library_.errorCode()));
        unload();
        return false;
    }

    // The table lives on this stack frame, so a module has to copy the log address during the
    // entry call and not keep the pointer.
    HostTable host;
    host.size = kHostTableBytes;
    host.logFunction = reinterpret_cast<std::uint64_t>(static_cast<HostLogFunction>(&LoadableModule::hostLog));

    try {
        moduleTable_.allocate(kModuleTableBytes);
    } catch (const std::exception&) {
        LOGF(kTag, "%s() failed in '%s'", kEntrySymbol, file);
        unload();
        return false;
    }
    // Slots the module leaves alone read as empty.
    std::memset(moduleTable_.data(), 0, moduleTable_.capacity());
    const std::intptr_t result =
        entryPoint(&host, moduleTable_.data(), static_cast<std::uint32_t>(moduleTable_.capacity()));
    if (result != 0) {
        LOGF(kTag, "%s() failed in '%s'", kEntrySymbol, file);
        unload();
        return false;
    }
    return true;
}

int LoadableModule::unload() {
    // Addresses taken earlier from tableFunction point into the closed library and must not be
    // called after this. The table's bytes stay, but tableFunction returns null once isLoaded is
    // false.
    library_.close();
    descriptor_ = nullptr;
    return 0;
}

void* LoadableModule::tableFunction(std::size_t byteOffset) const {
    // The test for offsets below 4 comes first because byteOffset is unsigned and the subtraction
    // would wrap. Offset 12 passes as function 1, offset 8 is off the grid, and 500 (function 62)
    // is the last slot that fits in 512 bytes.
    if (!isLoaded() || byteOffset < 4 || (byteOffset - 4) % 8 != 0 || byteOffset + 8 > kModuleTableBytes ||
        moduleTable_.capacity() < kModuleTableBytes) {
        return nullptr;
    }
    std::uint64_t address = 0;
    // Slots start at 4 + 8 x i, which is not 8-byte aligned within the table, so the address is
    // copied out instead of read through a pointer.
    std::memcpy(&address, moduleTable_.data() + byteOffset, sizeof(address));
    return reinterpret_cast<void*>(address);
}

std::int32_t LoadableModule::hostLog(std::int32_t level, const char* tag, const char* format, ...) {
    std::int32_t loggerLevel = ILogger::kError;
    if (level == 2 || level == 4) {
        loggerLevel = ILogger::kDebug;
    } else if (level == 3) {
        loggerLevel = ILogger::kInfo;
    }
    if (format == nullptr || !isLoggable(loggerLevel)) {
        return 0;
    }
    const char* moduleTag = tag != nullptr ? tag : "";
    // Held until return, since the log calls below still read the shared buffer. The mutex is not
    // recursive, so logging must not lead back into hostLog.
    std::lock_guard<std::mutex> lock(hostLogMutex());
    va_list args;
    va_start(args, format);
    std::vsnprintf(hostLogBuffer, sizeof(hostLogBuffer), format, args);
    va_end(args);
    if (loggerLevel == ILogger::kDebug) {
        LOGD(moduleTag, "%s", hostLogBuffer);
    } else if (loggerLevel == ILogger::kInfo) {
        LOGI(moduleTag, "%s", hostLogBuffer);
    } else {
        LOGE(moduleTag, "%s", hostLogBuffer);
    }
    return 0;
}
