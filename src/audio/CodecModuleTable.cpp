/*
 * Turns the raw entries of a loaded module's function table into typed function pointers, one
 * fixed offset for each.
 */
#include "audio/CodecModuleTable.h"

#include "audio/LoadableModule.h"

namespace {

// Nothing checks that the type fits the offset: a mismatched pair still compiles and goes wrong
// only at the call, so both must name the same entry.
template <typename Function>
Function entryAt(const LoadableModule& module, std::size_t offset) {
    return reinterpret_cast<Function>(module.tableFunction(offset));
}

}  // namespace

CodecModuleTable CodecModuleTable::read(const LoadableModule* module) {
    CodecModuleTable table;
    // The member initialisers have already made every entry null, so this early return is the
    // all-null table.
    if (module == nullptr || !module->isLoaded()) {
        return table;
    }
    table.initializeModule = entryAt<InitializeModule>(*module, kInitializeModuleOffset);
    table.deinitializeModule = entryAt<DeinitializeModule>(*module, kDeinitializeModuleOffset);
    table.getModuleDescriptor = entryAt<GetModuleDescriptor>(*module, kGetModuleDescriptorOffset);
    table.create = entryAt<Create>(*module, kCreateOffset);
    table.destroy = entryAt<Destroy>(*module, kDestroyOffset);
    table.start = entryAt<Start>(*module, kStartOffset);
    table.reset = entryAt<Reset>(*module, kResetOffset);
    table.setFramingMs = entryAt<SetFramingMs>(*module, kSetFramingMsOffset);
    table.appendPcm = entryAt<AppendPcm>(*module, kAppendPcmOffset);
    table.encode = entryAt<Encode>(*module, kEncodeOffset);
    table.decode = entryAt<Decode>(*module, kDecodeOffset);
    return table;
}
