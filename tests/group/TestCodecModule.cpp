// A codec module for the tests, built as a separate shared object and loaded
// through LoadableModule. Its codec is 8 kHz mono 8-bit linear: each packet
// holds framingMs x 8 samples, one byte each (the sample's high byte).
//
// Built three ways: normally; with TEST_MODULE_NO_ENTRY (no OndrixLM_XVT
// export); with TEST_MODULE_ENTRY_FAILS (the entry point returns 1).
//
// initializeModule understands these configuration texts (substrings):
//   "failInit"    returns 1
//   "failCreate"  later create calls return null
//   "oversize"    encode reports 5000 bytes and decode more than the room
//   "longLog"     logs a 40000-character message at level 3
// It always logs "initialize <configuration>" at level 2 and "level zero" at
// level 0 through the host log function.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int liveHandles = 0;
}  // namespace

// Handles the test process can count (looked up with dlsym by the tests).
MODULE_EXPORT int testModuleLiveHandles() {
    return liveHandles;
}

#if defined(TEST_MODULE_NO_ENTRY)
// Exports something, but not the entry point.
MODULE_EXPORT int notTheEntryPoint() {
    return 0;
}
#elif defined(TEST_MODULE_ENTRY_FAILS)
MODULE_EXPORT std::intptr_t OndrixLM_XVT(const void*, void*, std::uint32_t) {
    return 1;
}
#else

namespace {

using HostLog = std::int32_t (*)(std::int32_t, const char*, const char*, ...);

HostLog hostLog = nullptr;
bool failCreate = false;
bool oversize = false;

struct Codec {
    bool encoder = false;
    bool started = false;
    std::uint16_t framingMs = 0;
    std::vector<std::int16_t> pending;
};

std::int32_t initializeModule(const char* configuration) {
    const std::string text = configuration != nullptr ? configuration : "";
    if (hostLog != nullptr) {
        hostLog(2, "TestCodec", "initialize %s", text.c_str());
        hostLog(0, "TestCodec", "level zero");
        if (text.find("longLog") != std::string::npos) {
            const std::string lengthy(40000, 'x');
            hostLog(3, "TestCodec", "%s", lengthy.c_str());
        }
    }
    failCreate = text.find("failCreate") != std::string::npos;
    oversize = text.find("oversize") != std::string::npos;
    return text.find("failInit") != std::string::npos ? 1 : 0;
}

void deinitializeModule() {}

const char* getModuleDescriptor() {
    return "{\"rtpPayloadType\":101,\"samplingRate\":8000,\"channels\":1,\"rtpTsMultiplier\":8}";
}

void* create(const char* parameters) {
    if (failCreate || parameters == nullptr) {
        return nullptr;
    }
    Codec* codec = new Codec;
    codec->encoder = std::strstr(parameters, "\"encoder\"") != nullptr;
    ++liveHandles;
    return codec;
}

void destroy(void* handle) {
    delete static_cast<Codec*>(handle);
    --liveHandles;
}

void start(void* handle) {
    static_cast<Codec*>(handle)->started = true;
}

void reset(void* handle) {
    static_cast<Codec*>(handle)->pending.clear();
}

void setFramingMs(void* handle, std::uint16_t ms) {
    static_cast<Codec*>(handle)->framingMs = ms;
}

void appendPcm(void* handle, const std::int16_t* samples, std::uint64_t count, std::int32_t /*vad*/) {
    Codec* codec = static_cast<Codec*>(handle);
    codec->pending.insert(codec->pending.end(), samples, samples + count);
}

std::uint64_t encode(void* handle, std::uint8_t* out, std::uint64_t* outSamples) {
    Codec* codec = static_cast<Codec*>(handle);
    const std::size_t packet = static_cast<std::size_t>(codec->framingMs) * 8;
    if (!codec->started || packet == 0 || codec->pending.size() < packet) {
        return 0;
    }
    if (oversize) {
        *outSamples = packet;
        return 5000;
    }
    for (std::size_t i = 0; i < packet; ++i) {
        out[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(codec->pending[i]) >> 8);
    }
    codec->pending.erase(codec->pending.begin(), codec->pending.begin() + static_cast<std::ptrdiff_t>(packet));
    *outSamples = packet;
    return packet;
}

std::uint64_t decode(void* handle, const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                     std::uint64_t capacity) {
    if (!static_cast<Codec*>(handle)->started) {
        return 0;
    }
    if (oversize) {
        return capacity + 1;
    }
    const std::uint64_t n = length < capacity ? length : capacity;
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(payload[i] << 8));
    }
    return n;
}

void put(std::uint8_t* table, std::size_t offset, const void* function) {
    const std::uint64_t address = reinterpret_cast<std::uint64_t>(function);
    std::memcpy(table + offset, &address, sizeof(address));
}

}  // namespace

MODULE_EXPORT std::intptr_t OndrixLM_XVT(const void* hostTable, void* moduleTable, std::uint32_t size) {
    std::uint32_t hostSize = 0;
    std::memcpy(&hostSize, hostTable, sizeof(hostSize));
    if (hostSize != 12 || size < 124) {
        return 2;
    }
    std::uint64_t logAddress = 0;
    std::memcpy(&logAddress, static_cast<const std::uint8_t*>(hostTable) + 4, sizeof(logAddress));
    hostLog = reinterpret_cast<HostLog>(logAddress);

    std::uint8_t* table = static_cast<std::uint8_t*>(moduleTable);
    const std::uint32_t version = 1;
    std::memcpy(table, &version, sizeof(version));
    put(table, 4, reinterpret_cast<const void*>(&initializeModule));
    put(table, 12, reinterpret_cast<const void*>(&deinitializeModule));
    put(table, 20, reinterpret_cast<const void*>(&getModuleDescriptor));
    put(table, 28, reinterpret_cast<const void*>(&create));
    put(table, 36, reinterpret_cast<const void*>(&destroy));
    put(table, 52, reinterpret_cast<const void*>(&start));
    put(table, 84, reinterpret_cast<const void*>(&reset));
    put(table, 92, reinterpret_cast<const void*>(&setFramingMs));
    put(table, 100, reinterpret_cast<const void*>(&appendPcm));
    put(table, 108, reinterpret_cast<const void*>(&encode));
    put(table, 116, reinterpret_cast<const void*>(&decode));
    return 0;
}

#endif
