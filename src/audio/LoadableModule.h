// LoadableModule: one external codec module, a library file that exports the
// single entry point "OndrixLM_XVT".
//
// Calling contract (fixed; modules are built separately):
//   entry point   intptr_t OndrixLM_XVT(const void* hostTable, void* moduleTable, uint32_t moduleTableSize)
//                 returns 0 on success.
//   host table    packed, 12 bytes: uint32 size (12), then the 8-byte address of
//                 hostLog.
//   module table  filled by the entry point: a 4-byte field at offset 0, then
//                 8-byte function addresses packed without gaps, function i at
//                 byte offset 4 + 8 x i. The engine's loader and the external
//                 encoder and decoder read them (see audio/CodecModuleTable.h).
//
// Loading and unloading run on the engine's start and stop paths, one module
// at a time; hostLog may be called by any module from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/ExternalModule.h"
#include "foundation/SmartBuffer.h"
#include "platform/DynamicLibrary.h"

namespace ConfigurationObjects {
class ExternalCodecDescriptor;
}

class LoadableModule {
public:
    static constexpr const char* kEntrySymbol = "OndrixLM_XVT";
    // Room the module table gets (the buffer's capacity, one more, is what the
    // entry point is told).
    static constexpr std::size_t kModuleTableBytes = 512;
    static constexpr std::uint32_t kHostTableBytes = 12;
    // Longest message hostLog writes; longer ones are cut.
    static constexpr std::size_t kHostLogBufferBytes = 32768;

    using EntryPoint = std::intptr_t (*)(const void* hostTable, void* moduleTable, std::uint32_t moduleTableSize);

    // Not loaded, empty entry, no descriptor.
    LoadableModule();
    // Unloads the library when it is loaded.
    virtual ~LoadableModule();

    LoadableModule(const LoadableModule&) = delete;
    LoadableModule& operator=(const LoadableModule&) = delete;

    // Loads the entry's "file", finds kEntrySymbol and calls it with the host
    // table and a zeroed module table. True on success. On failure logs one
    // fatal line under the tag "Lm" ("LoadLibrary('%s') failed, errno=%u",
    // "cannot load symbol '%s', errno=%u" or "%s() failed in '%s'"), unloads
    // and returns false. May be called again after unload.
    virtual bool load();

    // Frees the library and forgets the descriptor; the module table keeps its
    // storage. Returns 0.
    virtual int unload();

    bool isLoaded() const { return library_.isOpen(); }

    // The policy entry: name, file and configuration (set before load).
    ConfigurationObjects::ExternalModule& entry() { return entry_; }
    const ConfigurationObjects::ExternalModule& entry() const { return entry_; }

    // The codec descriptor the engine read from the module after loading it.
    // Not owned; the engine keeps it alive while the module is loaded.
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor() const { return descriptor_; }
    void setDescriptor(const ConfigurationObjects::ExternalCodecDescriptor* descriptor) { descriptor_ = descriptor; }

    // The function address the module stored at `byteOffset` (4 + 8 x i) of
    // its table; null while not loaded, for an offset outside the table or
    // not on the grid, or when the module left the slot empty.
    void* tableFunction(std::size_t byteOffset) const;

    // The host log function handed to every module: (level, tag, printf
    // format, arguments) -> 0. Levels 2 and 4 log at debug, 3 at information,
    // every other value at error, under the module's tag. One process-wide
    // lock and buffer serve all modules.
    static std::int32_t hostLog(std::int32_t level, const char* tag, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

private:
    platform::DynamicLibrary library_;
    SmartBuffer<std::uint8_t> moduleTable_;
    const ConfigurationObjects::ExternalCodecDescriptor* descriptor_ = nullptr;
    ConfigurationObjects::ExternalModule entry_;
};
