// The QoS class of a transmitting socket, as configuration records carry it.
#pragma once

#include <cstdint>

namespace ConfigurationObjects {

// The socket layer marks traffic by class: 0 with DSCP 0, 1 with DSCP 38 and
// every other value (the usual 3 included) with DSCP 46. Records keep any value
// they read; an enumeration so that a JSON boolean is refused.
enum QosPriority : std::int32_t {
    qpBestEffort = 0,
    qpAssured = 1,
    qpExpedited = 2,
    // The default of the records that carry a priority; marked as qpExpedited.
    qpDefault = 3,
};

}  // namespace ConfigurationObjects
