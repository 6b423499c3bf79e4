// The engine policy's "internals" section: watchdog, tuning and API pacing.
#pragma once

#include <cstdint>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// A task executor's watchdog settings.
class WatchdogSettings : public ConfigurationObjectBase {
public:
    bool enabled = true;
    std::int32_t intervalMs = 5000;
    std::int32_t hangDetectionMs = 2000;
    bool abortOnHang = true;
    std::int32_t slowExecutionThresholdMs = 100;
};

}  // namespace ConfigurationObjects
