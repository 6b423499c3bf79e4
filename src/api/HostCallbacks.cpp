#include "api/HostCallbacks.h"

#include <array>
#include <atomic>
#include <cstring>

namespace OndrixApi {

namespace {

std::array<std::atomic<OndrixReservedCallback>, kCallbackSlots> gSlots{};

}  // namespace

void registerEventCallbacks(const EventCallbackTable* table) {
    std::array<OndrixReservedCallback, kCallbackSlots> copy{};
    if (table != nullptr) {
        std::memcpy(copy.data(), table, sizeof(EventCallbackTable));
    }
    for (std::size_t i = 0; i < kCallbackSlots; ++i) {
        gSlots[i].store(copy[i], std::memory_order_release);
    }
}

OndrixReservedCallback callbackAt(std::size_t index) {
    return index < kCallbackSlots ? gSlots[index].load(std::memory_order_acquire) : nullptr;
}

}  // namespace OndrixApi

extern "C" ONDRIX_API int32_t ondrixRegisterEventCallbacks(const EventCallbackTable* table) {
    OndrixApi::registerEventCallbacks(table);
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixEnableNotifications(int32_t enable) {
    ProcessFlags::notificationsEnabled.store(enable != 0);
    return arOk;
}
