// CodecModuleTable: the typed view of the function table an external codec
// module fills when it is loaded (see audio/LoadableModule.h for how the
// table is obtained). Strings are NUL-terminated; samples are signed 16-bit,
// interleaved, at the engine's internal format.
//
//   offset  entry                 signature
//   4       initializeModule      int32 (const char* configurationJson), 0 = success
//   12      deinitializeModule    void ()
//   20      getModuleDescriptor   const char* () : ExternalCodecDescriptor JSON
//   28      create                void* (const char* parametersJson), null = failure
//   36      destroy               void (void* handle)
//   52      start                 void (void* handle)
//   84      reset                 void (void* handle)
//   92      setFramingMs          void (void* handle, uint16 ms)
//   100     appendPcm             void (void* handle, const int16* samples, uint64 count, int32 vad)
//   108     encode                uint64 bytes (void* handle, uint8* out, uint64* outSamples)
//   116     decode                uint64 samples (void* handle, const uint8* payload, uint64 length,
//                                                 int16* out, uint64 capacity)
//
// A module holds its state per handle: different handles may be used from
// different threads at once, one handle from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

class LoadableModule;

struct CodecModuleTable {
    using InitializeModule = std::int32_t (*)(const char* configurationJson);
    using DeinitializeModule = void (*)();
    using GetModuleDescriptor = const char* (*)();
    using Create = void* (*)(const char* parametersJson);
    using Destroy = void (*)(void* handle);
    using Start = void (*)(void* handle);
    using Reset = void (*)(void* handle);
    using SetFramingMs = void (*)(void* handle, std::uint16_t ms);
    using AppendPcm = void (*)(void* handle, const std::int16_t* samples, std::uint64_t count, std::int32_t vad);
    using Encode = std::uint64_t (*)(void* handle, std::uint8_t* out, std::uint64_t* outSamples);
    using Decode = std::uint64_t (*)(void* handle, const std::uint8_t* payload, std::uint64_t length, std::int16_t* out,
                                     std::uint64_t capacity);

    static constexpr std::size_t kInitializeModuleOffset = 4;
    static constexpr std::size_t kDeinitializeModuleOffset = 12;
    static constexpr std::size_t kGetModuleDescriptorOffset = 20;
    static constexpr std::size_t kCreateOffset = 28;
    static constexpr std::size_t kDestroyOffset = 36;
    static constexpr std::size_t kStartOffset = 52;
    static constexpr std::size_t kResetOffset = 84;
    static constexpr std::size_t kSetFramingMsOffset = 92;
    static constexpr std::size_t kAppendPcmOffset = 100;
    static constexpr std::size_t kEncodeOffset = 108;
    static constexpr std::size_t kDecodeOffset = 116;

    // The entries of a loaded module; all null when `module` is null or not
    // loaded. Entries the module left empty stay null: callers check each one.
    static CodecModuleTable read(const LoadableModule* module);

    InitializeModule initializeModule = nullptr;
    DeinitializeModule deinitializeModule = nullptr;
    GetModuleDescriptor getModuleDescriptor = nullptr;
    Create create = nullptr;
    Destroy destroy = nullptr;
    Start start = nullptr;
    Reset reset = nullptr;
    SetFramingMs setFramingMs = nullptr;
    AppendPcm appendPcm = nullptr;
    Encode encode = nullptr;
    Decode decode = nullptr;
};
