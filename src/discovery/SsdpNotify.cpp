/*
 * Turns one received SSDP datagram into a service record or nothing, and decides what that record
 * means for a device already known. A datagram passes the start line, the first CR LF, the
 * required headers and then the match of its location host against the sender; only that last
 * refusal is logged. Oversized numbers are clamped rather than refused. Nothing is kept between
 * calls, so the caller holds the service table and passes its entry in for the second decision.
 */
#include "discovery/SsdpNotify.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>

#include "discovery/DatagramSender.h"
#include "foundation/HttpMessageHead.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/StringUtils.h"
#include "foundation/Url.h"

namespace Discovery {
namespace {

constexpr const char* kTag = "DiscoveryManager";
constexpr std::string_view kNotifyStart = "NOTIFY * ";
constexpr std::size_t kMaxNotifyFields = 64;
constexpr std::size_t kMaxAttributeValue = 255;

// The leading decimal number of `text` as strtoll reads it (blanks, a sign,
// digits; saturated at the int64 range), 0 when it starts with none.
std::int64_t leadingDecimal(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

// The lookup is exact, so `lowerName` has to be in lower case. The result points into `headers`
// and lives only as long as that entry.
const std::string* field(const std::map<std::string, std::string>& headers, const char* lowerName) {
    const auto it = headers.find(lowerName);
    return it != headers.end() ? &it->second : nullptr;
}

// "max-age=1800" gives 1800; an absent header, an absent max-age, "max-age=0", a negative number
// or plain text all give the default of 900.
std::int64_t validitySecsOf(const std::string* cacheControl) {
    if (cacheControl == nullptr) {
        return kDefaultSsdpValiditySecs;
    }
    char value[kMaxAttributeValue + 1] = {};
    bool found = false;
    const std::size_t n = Utils::findAttributeValue(cacheControl->c_str(), "max-age", value, kMaxAttributeValue, found);
    const std::int64_t maxAge = found ? leadingDecimal(std::string(value, n)) : 0;
    return maxAge >= 1 ? maxAge : kDefaultSsdpValiditySecs;
}

}  // namespace

std::optional<KoravelNotify> readSsdpNotify(std::span<const unsigned char> datagram,
                                            std::span<const unsigned char> senderRecord, const void* logOwner,
                                            RateLimitedLines* lines) {
    const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    if (text.size() < kNotifyStart.size() ||
        !Utils::equalsIgnoreCase(text.substr(0, kNotifyStart.size()), kNotifyStart)) {
        return std::nullopt;
    }
    const std::size_t lineEnd = text.find("\r\n");
    if (lineEnd == std::string_view::npos) {
        return std::nullopt;
    }
    std::map<std::string, std::string> headers;
    // The +2 steps over the CR LF: "NOTIFY * HTTP/1.1" ends at offset 17, so the fields start at
    // 19.
    parseHttpHeaderFields(text.substr(lineEnd + 2), headers, kMaxNotifyFields);

    const std::string* id = field(headers, "x-koravel-id");
    const std::string* version = field(headers, "x-koravel-cv");
    const std::string* location = field(headers, "location");
    // A missing version becomes 0, so the single test below 1 covers absent, non-numeric, zero and
    // negative versions alike.
    const std::int64_t announcedVersion = version != nullptr ? leadingDecimal(*version) : 0;
    if (id == nullptr || id->empty() || location == nullptr || location->empty() || announcedVersion < 1) {
        return std::nullopt;
    }

    std::string scheme;
    std::string host;
    std::uint32_t port = 0;
    std::string path;
    // Only the host is used afterwards; the other outputs just satisfy the parser's signature.
    Utils::parseUrl(*location, scheme, host, port, path);
    DatagramSender sender;
    const bool senderKnown = readDatagramSender(senderRecord, sender) == SenderRead::kRead;
    // The order matters: `sender` is compared only after its record was read.
    if (!senderKnown || !isSenderAddress(host, sender)) {
        RateLimitedLines::writeTo(
            lines, ILogger::kDebug, kTag, "{%p} ssdp notify of %s from %s names location %s on another host; ignored",
            logOwner, Utils::escapedForLog(*id).c_str(), senderKnown ? sender.text.c_str() : "an unknown sender",
            Utils::escapedForLog(*location).c_str());
        return std::nullopt;
    }

    KoravelNotify notify;
    notify.service.id = Utils::replaceInvalidUtf8(*id);
    notify.service.type = kKoravelServiceType;
    notify.service.name = kSsdpServiceName;
    notify.service.uri = Utils::replaceInvalidUtf8(*location);
    // The minimum is taken in 64 bits before the cast; otherwise 4294967296 would wrap to 0
    // instead of becoming 4294967295.
    notify.service.configurationVersion =
        static_cast<std::uint32_t>(std::min<std::int64_t>(announcedVersion, std::numeric_limits<std::uint32_t>::max()));
    notify.sender = sender.text;
    notify.validitySecs = validitySecsOf(field(headers, "cache-control"));
    // Comparing in seconds keeps the multiplication from overflowing. The limit divides to
    // 2147483: that many seconds gives 2147483000 ms, while 2147484 takes the cap. The cast to
    // unsigned is harmless because validitySecs is at least 1.
    notify.validityMs = static_cast<std::uint64_t>(notify.validitySecs) > kMaxSsdpValidityMs / 1000
                            ? kMaxSsdpValidityMs
                            : static_cast<std::uint64_t>(notify.validitySecs) * 1000;
    return notify;
}

KoravelServiceChange koravelServiceChange(const ConfigurationObjects::PlatformDiscoveredService* known,
                                          std::uint32_t announcedVersion) {
    if (known == nullptr) {
        return KoravelServiceChange::kNew;
    }
    // With version 7 known, announcing 5 or 7 is a refresh and 8 is a new version.
    return known->configurationVersion >= announcedVersion ? KoravelServiceChange::kRefresh
                                                           : KoravelServiceChange::kNewVersion;
}

}  // namespace Discovery
