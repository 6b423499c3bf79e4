// Shared objects loaded at run time: external codec modules.
//
// A library is loaded with every symbol resolved at once and its symbols kept
// to itself (dlopen RTLD_NOW | RTLD_LOCAL), so a module cannot replace symbols
// of the engine or of other modules. No logging: failures are reported
// through errorCode() and errorText().
//
// Not synchronised: one owner uses an instance at a time.
#pragma once

#include <string>

namespace platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    // Closes the library when it is open.
    ~DynamicLibrary();

    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads the library file at `path`, closing one opened before. False
    // when it cannot be loaded (no such file, not a library for this
    // machine, unresolved symbols).
    bool open(const char* path);

    // The address of the exported symbol `name`, or null when the library is
    // not open or does not export it.
    void* symbol(const char* name);

    // Unloads the library; nothing when it is not open.
    void close();

    bool isOpen() const { return handle_ != nullptr; }

    // After a failed open or symbol: the system error number seen at the
    // failure (0 when the loader set none) and the loader's description.
    int errorCode() const { return errorCode_; }
    const std::string& errorText() const { return errorText_; }

private:
    void recordError(int code);

    void* handle_ = nullptr;
    int errorCode_ = 0;
    std::string errorText_;
};

}  // namespace platform
