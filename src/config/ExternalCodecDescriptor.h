// What a loaded external codec module says about its codec, read from the
// text its descriptor function returns. Read only, never written.
#pragma once

#include <cstdint>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class ExternalCodecDescriptor : public ConfigurationObjectBase {
public:
    // Resets the members to their constructed values, then reads every key
    // with -1 as its default: after a successful read an absent
    // "rtpTsMultiplier" is -1, not the constructed 0. False for a null, empty
    // or unparsable text.
    bool deserialize(const char* text);

    // The payload type the payload manager registers the codec under.
    std::int32_t rtpPayloadType = -1;
    std::int32_t samplingRate = -1;
    std::int32_t channels = -1;
    std::int32_t rtpTsMultiplier = 0;
};

void from_json(const nlohmann::json& source, ExternalCodecDescriptor& record);

}  // namespace ConfigurationObjects
