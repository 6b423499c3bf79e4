/*
 * Does no discovery work: each request just logs its own name, taken from __func__, as not defined
 * here.
 */
#include "certstore/ServiceDiscoveryRequests.h"

#include "foundation/Logger.h"

namespace {
constexpr const char* kTag = "====OndrixInterface====";
}  // namespace

void PlatformRequestBeginServiceDiscovery() {
    LOGF(kTag, "%s not defined for this platform", __func__);
}

void PlatformRequestEndServiceDiscovery() {
    LOGF(kTag, "%s not defined for this platform", __func__);
}
