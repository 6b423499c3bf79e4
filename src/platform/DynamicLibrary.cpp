/*
 * Wraps the dlopen family: open and symbol each clear the stored error first and, on failure,
 * leave an error number and text that last until the next such call.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <cerrno>

namespace platform {

DynamicLibrary::~DynamicLibrary() {
    close();
}

bool DynamicLibrary::open(const char* path) {
    // Runs before the path is checked, so a failed open also leaves the earlier library closed.
    close();
    errorCode_ = 0;
    errorText_.clear();
    if (path == nullptr || *path == '\0') {
        errorCode_ = ENOENT;
        errorText_ = "no library file given";
        return false;
    }
    dlerror();
    errno = 0;
    handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // errno is read before recordError calls dlerror, which might change it.
        recordError(errno);
        return false;
    }
    return true;
}

void* DynamicLibrary::symbol(const char* name) {
    errorCode_ = 0;
    errorText_.clear();
    if (handle_ == nullptr || name == nullptr) {
        errorCode_ = EINVAL;
        errorText_ = handle_ == nullptr ? "library not open" : "no symbol name given";
        return nullptr;
    }
    dlerror();
    errno = 0;
    void* address = ::dlsym(handle_, name);
    // A symbol whose address really is null also lands here, with the fallback text since dlerror
    // has none.
    if (address == nullptr) {
        recordError(errno);
    }
    return address;
}

void DynamicLibrary::close() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

void DynamicLibrary::recordError(int code) {
    errorCode_ = code;
    // dlerror clears its message when read, so it is called once and the text copied.
    const char* text = dlerror();
    errorText_ = text != nullptr ? text : "unknown loader error";
}

}  // namespace platform
