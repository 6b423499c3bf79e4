// The RTP and jitter-buffer profile: the policy's networking section holds
// the engine's, a group definition may carry its own, and every per-talker
// receive processor keeps a copy of the one it was given.
#pragma once

#include <cstdint>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// How a talker's jitter buffer works. Values outside the named ones are kept
// as they are read.
enum JitterMode : std::int32_t {
    jmStandard = 0,
    jmLowLatency = 1,
    // The buffer is released when the talker's transmission ends.
    jmReleaseOnTxEnd = 2,
};

// The members hold what was read; the engine core applies its lower limits
// when it adopts a policy.
//
// Two reader defaults differ from the constructed values: an absent
// "jitterMinMs" reads as 20 (a constructed profile has 100), and an absent
// "signalledInboundProcessorInactivityMs" reads as four times the
// "inboundProcessorInactivityMs" just read (clamped to the int32 range).
class RtpProfile : public ConfigurationObjectBase {
public:
    JitterMode mode = jmStandard;
    // Greatest and least jitter-buffer depth, ms.
    std::int32_t jitterMaxMs = 10000;
    std::int32_t jitterMinMs = 100;
    std::int32_t jitterMaxFactor = 8;
    // A late packet is still taken within this sequence range and this many ms
    // of timestamp.
    std::int32_t latePacketSequenceRange = 5;
    std::int32_t latePacketTimestampRangeMs = 2000;
    std::int32_t jitterTrimPercentage = 10;
    std::int32_t jitterUnderrunReductionThresholdMs = 1500;
    std::int32_t jitterUnderrunReductionAger = 100;
    // Buffer depth, ms, at which a trim is forced; 0: never.
    std::int32_t jitterForceTrimAtMs = 0;
    // Greatest trim at one time, ms.
    std::int32_t jitterMaxTrimMs = 250;
    // Clipping when the greatest depth is exceeded.
    std::int32_t jitterMaxExceededClipPerc = 10;
    std::int32_t jitterMaxExceededClipHangMs = 1500;
    // A receive processor without packets for this long ends, ms.
    std::int32_t inboundProcessorInactivityMs = 500;
    // Timeout of presence learnt from RTCP, ms.
    std::int32_t rtcpPresenceTimeoutMs = 45000;
    // How long an ended receive processor can be revived, ms.
    std::int32_t zombieLifetimeMs = 15000;
    // Inactivity limit once the talker signalled the end of its transmission, ms.
    std::int32_t signalledInboundProcessorInactivityMs = 2000;
};

void from_json(const nlohmann::json& source, RtpProfile& record);
void to_json(nlohmann::json& target, const RtpProfile& record);

}  // namespace ConfigurationObjects
