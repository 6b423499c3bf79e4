// Bridge: one bridge of the engine, joining groups so that what one receives
// is re-transmitted on the others. It only keeps its definition; the engine
// works out from all bridges which groups feed which (see
// Engine::updateBridgedGroups). Reference counted; "engineMainQ" only.
#pragma once

#include <cstdint>

#include "config/Bridge.h"
#include "foundation/ReferenceCountedObject.h"

class Bridge final : public ReferenceCountedObject {
public:
    Bridge() = default;

    // Takes `configuration`; `code` 0. True.
    bool configure(const ConfigurationObjects::Bridge& configuration, std::int32_t& code);

    const ConfigurationObjects::Bridge& configuration() const { return configuration_; }

private:
    ConfigurationObjects::Bridge configuration_;
};
