/*
 * Publishes the process globals through one atomic pointer; the release store pairs with the
 * acquire load, so a reader sees a fully built object.
 */
#include "api/GlobalVars.h"

#include "certstore/CertStore.h"

namespace {
std::atomic<GlobalVars*> gGlobals{nullptr};
}

GlobalVars::GlobalVars() : certStore(std::make_unique<CertStore>()) {}

GlobalVars::~GlobalVars() {
    // Explicit resets fix the order: members left alone are destroyed in reverse order of
    // declaration, timer before store.
    certStore.reset();
    appHighResTimer.reset();
}

GlobalVars* globalVars() noexcept {
    return gGlobals.load(std::memory_order_acquire);
}

void publishGlobalVars(GlobalVars* globals) noexcept {
    gGlobals.store(globals, std::memory_order_release);
}
