/*
 * Prints a packet as one or two debug lines, behind a process-wide atomic switch. logPacket checks
 * only the logger's debug level, not the switch, so callers ask trafficLogging() first. The packet
 * is read in two stages: its RTP layout fills the first line, and the header extension, found
 * through that layout, fills the second.
 */
#include "group/RtpTrafficLog.h"

#include <atomic>
#include <string>

#include "foundation/Encoding.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpLayout.h"

namespace Rtp {

namespace {

constexpr const char* kTag = "Group";

// The flag guards no other data, so relaxed access is enough: a thread that sees a change late
// only logs a few packets more or fewer.
std::atomic<bool> trafficLoggingOn{false};

// A clear bit gives an empty string, so a fixed row of %s slots shows just the set flags. Each
// text brings its own trailing space: auto and start together print "[auto start ]".
const char* flagText(std::uint32_t value, std::uint32_t bit, const char* text) {
    return (value & bit) != 0 ? text : "";
}

}  // namespace

void setTrafficLogging(bool on) {
    trafficLoggingOn.store(on, std::memory_order_relaxed);
}

bool trafficLogging() {
    return trafficLoggingOn.load(std::memory_order_relaxed);
}

void logPacket(const void* group, const char* groupId, const char* direction, const std::uint8_t* packet,
               std::size_t size) {
    if (!isLoggable(ILogger::kDebug)) {
        return;
    }
    // Kept in a named local because id points into it and both log lines use it.
    const std::string shownId = Utils::escapedForLog(groupId != nullptr ? groupId : "");
    const char* id = shownId.c_str();
    const char* dir = direction != nullptr ? direction : "?";
    RtpLayout layout;
    if (!parseRtpLayout(packet, size, layout)) {
        LOGD(kTag, "{%p} %s %s size=%zu (non-RTP/blob)", group, id, dir, size);
        return;
    }
    LOGD(kTag, "{%p} %s %s size=%zu ssrc=%u seq=%u ts=%u pt=%u marker=%d payload=%zu%s", group, id, dir, size,
         layout.ssrc, static_cast<unsigned>(layout.sequence), layout.timestamp,
         static_cast<unsigned>(layout.payloadType), layout.marker ? 1 : 0, layout.payloadLength,
         layout.hasExtension ? " hdrExt" : "");
    ParsedHeaderExtension ext;
    // The first line may already show hdrExt; an extension for which this returns anything but 1
    // leaves only that mark.
    if (readHeaderExtension(packet, layout, ext) != 1) {
        return;
    }
    // The alias is a fixed-width field that need not end in a NUL, so its length is passed
    // explicitly.
    const std::string alias =
        Utils::escapedForLog(std::string_view(reinterpret_cast<const char*>(ext.alias), kAliasLength));
    const std::string nodeId = Utils::bytesToHex(ext.nodeId, kNodeIdLength);
    LOGD(kTag,
         "{%p} %s %s ondrixHdrExt flags=0x%04X [%s%s%s%s%s%s%s] priority=%u xtnFlags=0x%02X [%s%s%s%s] "
         "alias='%s' nodeId=%s subTag=0x%04X txId=0x%08X aliasSpc=%s spc=%u",
         group, id, dir, static_cast<unsigned>(ext.flags), flagText(ext.flags, kFlagEmergency, "emergency "),
         flagText(ext.flags, kFlagEnd, "end "), flagText(ext.flags, kFlagAuto, "auto "),
         flagText(ext.flags, kFlagStickyTid, "stickyTid "), flagText(ext.flags, kFlagTidInvalidated, "tidInvalidated "),
         flagText(ext.flags, kFlagRxMuteSpecializer, "rxMuteSpc "), flagText(ext.flags, kFlagStart, "start "),
         static_cast<unsigned>(ext.priority), static_cast<unsigned>(ext.xtnFlags),
         flagText(ext.xtnFlags, kXtnAlias, "alias "), flagText(ext.xtnFlags, kXtnNodeId, "nodeId "),
         flagText(ext.xtnFlags, kXtnSubchannelTag, "subTag "), flagText(ext.xtnFlags, kXtnTransactionId, "txId "),
         alias.c_str(), nodeId.c_str(), static_cast<unsigned>(ext.subchannelTag), ext.transactionId,
         ext.specializerPresent ? "true" : "false", static_cast<unsigned>(ext.aliasSpecializer));
}

}  // namespace Rtp
