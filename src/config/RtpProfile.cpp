#include "config/RtpProfile.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Profile = RtpProfile;

// The reader's order. The last key is read by hand: its default depends on
// "inboundProcessorInactivityMs".
// clang-format off
constexpr auto kRtpProfileSchema = recordSchema<Profile>(
    optionalField("mode", &Profile::mode, jmStandard),
    optionalField("jitterMaxMs", &Profile::jitterMaxMs, 10000),
    optionalField("jitterMinMs", &Profile::jitterMinMs, 20),
    optionalField("jitterMaxFactor", &Profile::jitterMaxFactor, 8),
    optionalField("jitterTrimPercentage", &Profile::jitterTrimPercentage, 10),
    optionalField("jitterUnderrunReductionThresholdMs", &Profile::jitterUnderrunReductionThresholdMs, 1500),
    optionalField("jitterUnderrunReductionAger", &Profile::jitterUnderrunReductionAger, 100),
    optionalField("latePacketSequenceRange", &Profile::latePacketSequenceRange, 5),
    optionalField("latePacketTimestampRangeMs", &Profile::latePacketTimestampRangeMs, 2000),
    optionalField("inboundProcessorInactivityMs", &Profile::inboundProcessorInactivityMs, 500),
    optionalField("jitterForceTrimAtMs", &Profile::jitterForceTrimAtMs, 0),
    optionalField("rtcpPresenceTimeoutMs", &Profile::rtcpPresenceTimeoutMs, 45000),
    optionalField("jitterMaxExceededClipPerc", &Profile::jitterMaxExceededClipPerc, 10),
    optionalField("jitterMaxExceededClipHangMs", &Profile::jitterMaxExceededClipHangMs, 1500),
    optionalField("zombieLifetimeMs", &Profile::zombieLifetimeMs, 15000),
    optionalField("jitterMaxTrimMs", &Profile::jitterMaxTrimMs, 250),
    notReadField("signalledInboundProcessorInactivityMs", &Profile::signalledInboundProcessorInactivityMs));
// clang-format on

// Four times `inactivityMs` without signed overflow: a product outside the
// int32 range saturates.
std::int32_t signalledInactivityDefault(std::int32_t inactivityMs) {
    const std::int64_t product = std::int64_t{inactivityMs} * 4;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(product, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void from_json(const nlohmann::json& source, RtpProfile& record) {
    kRtpProfileSchema.read(source, record);
    getOptional("signalledInboundProcessorInactivityMs", record.signalledInboundProcessorInactivityMs, source,
                signalledInactivityDefault(record.inboundProcessorInactivityMs));
}
void to_json(nlohmann::json& target, const RtpProfile& record) {
    kRtpProfileSchema.write(target, record);
}

}  // namespace ConfigurationObjects
