/*
 * Reads, writes and describes the jitter-buffer profile from one table of keys, defaults and
 * meanings. Reading takes two steps: the table resets the record and fills it, then one more key
 * is read by hand, because its default is computed from a member the table has just filled.
 * Writing and describing need the table alone.
 */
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
    optionalField("mode", &Profile::mode, jmStandard)
        .means("0 standard, 1 low latency, 2 the buffer is released when the talker's transmission ends."),
    optionalField("jitterMaxMs", &Profile::jitterMaxMs, 10000)
        .means("Greatest jitter-buffer depth, ms."),
    optionalField("jitterMinMs", &Profile::jitterMinMs, 20)
        .means("Least jitter-buffer depth, ms."),
    optionalField("jitterMaxFactor", &Profile::jitterMaxFactor, 8),
    optionalField("jitterTrimPercentage", &Profile::jitterTrimPercentage, 10),
    optionalField("jitterUnderrunReductionThresholdMs", &Profile::jitterUnderrunReductionThresholdMs, 1500),
    optionalField("jitterUnderrunReductionAger", &Profile::jitterUnderrunReductionAger, 100),
    optionalField("latePacketSequenceRange", &Profile::latePacketSequenceRange, 5)
        .means("A late packet is still taken within this sequence range and this many ms of "
               "timestamp."),
    optionalField("latePacketTimestampRangeMs", &Profile::latePacketTimestampRangeMs, 2000),
    optionalField("inboundProcessorInactivityMs", &Profile::inboundProcessorInactivityMs, 500)
        .means("A receive processor without packets for this long ends, ms."),
    optionalField("jitterForceTrimAtMs", &Profile::jitterForceTrimAtMs, 0)
        .means("Buffer depth, ms, at which a trim is forced; 0: never."),
    optionalField("rtcpPresenceTimeoutMs", &Profile::rtcpPresenceTimeoutMs, 45000)
        .means("Timeout of presence learnt from RTCP, ms."),
    optionalField("jitterMaxExceededClipPerc", &Profile::jitterMaxExceededClipPerc, 10)
        .means("Clipping when the greatest depth is exceeded."),
    optionalField("jitterMaxExceededClipHangMs", &Profile::jitterMaxExceededClipHangMs, 1500),
    optionalField("zombieLifetimeMs", &Profile::zombieLifetimeMs, 15000)
        .means("How long an ended receive processor can be revived, ms."),
    optionalField("jitterMaxTrimMs", &Profile::jitterMaxTrimMs, 250)
        .means("Greatest trim at one time, ms."),
    notReadField("signalledInboundProcessorInactivityMs", &Profile::signalledInboundProcessorInactivityMs)
        .means("Inactivity limit once the talker signalled the end of its transmission, ms."));
// clang-format on

// Four times `inactivityMs` without signed overflow: a product outside the
// int32 range saturates.
std::int32_t signalledInactivityDefault(std::int32_t inactivityMs) {
    // Widened before multiplying, so the product of any int32 fits: 500 gives 2000, while
    // 600000000 gives 2400000000, which the clamp below lowers to 2147483647. The cast back
    // therefore never changes the value.
    const std::int64_t product = std::int64_t{inactivityMs} * 4;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(product, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void from_json(const nlohmann::json& source, RtpProfile& record) {
    // Must come first: it resets the record, which would undo a value read earlier, and it settles
    // the inactivity limit that the next default is computed from. With only
    // "inboundProcessorInactivityMs": 800 in the source, the signalled limit becomes 3200; with
    // neither key, 500 gives 2000.
    kRtpProfileSchema.read(source, record);
    getOptional("signalledInboundProcessorInactivityMs", record.signalledInboundProcessorInactivityMs, source,
                signalledInactivityDefault(record.inboundProcessorInactivityMs));
}
void to_json(nlohmann::json& target, const RtpProfile& record) {
    // The signalled limit is written even when it was derived, so a later read of this output
    // takes the stored number and does not compute it again from the inactivity limit.
    kRtpProfileSchema.write(target, record);
}

void describeRtpProfileRecords(RecordCatalog& catalog) {
    // Defaults of the optional fields are taken from their read rules, not from a constructed
    // record, so "jitterMinMs" is listed with 20 although the member starts at 100.
    kRtpProfileSchema.describeTo(
        catalog, "RtpProfile",
        "How received talkers are buffered (the policy's \"networking\"/\"rtpProfile\", or a group's own "
        "\"rtpProfile\"). The engine raises values below its lower limits.");
}

}  // namespace ConfigurationObjects
