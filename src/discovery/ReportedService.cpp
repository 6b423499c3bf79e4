/*
 * Takes a service from its report to the outcome of its interrogation: the reported type selects
 * the kind, the kind selects the fetches, and each fetch's bit later tells InterrogationProgress
 * which document came back. A failed fetch is remembered rather than returned at once, so a final
 * outcome waits until the set of bits is complete, in whatever order they arrive.
 */
#include "discovery/ReportedService.h"

#include "discovery/SsdpNotify.h"
#include "discovery/TrelliswareConfiguration.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/StringUtils.h"

namespace Discovery {
namespace {

constexpr const char* kTag = "DiscoveryManager";
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::int32_t kTrelliswarePort = 443;

}  // namespace

std::optional<ServiceKind> readReportedService(std::string_view json,
                                               ConfigurationObjects::PlatformDiscoveredService& out,
                                               const void* logOwner) {
    out.clear();
    // The view need not end in a NUL, which c_str() of the copy guarantees.
    if (json.empty() || !out.deserialize(std::string(json).c_str())) {
        LOGE(kTag, "{%p} platformServiceRediscovered failed to parse notification information", logOwner);
        return std::nullopt;
    }
    if (out.type == kKoravelServiceType) {
        return ServiceKind::kKoravel;
    }
    if (out.type == kTrelliswareServiceType) {
        return ServiceKind::kTrellisware;
    }
    // The type is text from the report, so it is escaped before it enters a log line.
    LOGW(kTag, "{%p} platformServiceRediscovered does not support '%s'", logOwner,
         Utils::escapedForLog(out.type).c_str());
    return std::nullopt;
}

std::vector<InterrogationFetch> interrogationFetches(ServiceKind kind,
                                                     const ConfigurationObjects::PlatformDiscoveredService& service) {
    std::vector<InterrogationFetch> fetches;
    if (kind == ServiceKind::kKoravel) {
        InterrogationFetch& fetch = fetches.emplace_back();
        fetch.bit = kKoravelFetchBit;
        fetch.host = service.address.address;
        fetch.port = service.address.port;
        fetch.path = service.uri;
        fetch.useTls =
            service.uri.size() >= kHttpsScheme.size() &&
            Utils::equalsIgnoreCase(std::string_view(service.uri).substr(0, kHttpsScheme.size()), kHttpsScheme);
        fetch.clientCertificate = fetch.useTls;
        fetch.koravelTlsSettings = fetch.useTls;
        return fetches;
    }
    for (const auto& [bit, path] : {std::pair{kTrelliswareConfigurationFetchBit, kTrelliswareConfigurationPath},
                                    std::pair{kTrelliswareVoiceGatewayFetchBit, kTrelliswareVoiceGatewayPath}}) {
        // The reference is good only until the next emplace_back, which may move the elements.
        InterrogationFetch& fetch = fetches.emplace_back();
        fetch.bit = bit;
        fetch.host = service.address.address;
        fetch.port = kTrelliswarePort;
        fetch.path = path;
        fetch.useTls = true;
        fetch.clientCertificate = true;
    }
    return fetches;
}

InterrogationProgress::Outcome InterrogationProgress::complete(std::uint64_t bit, std::int32_t statusCode,
                                                               std::string body, RateLimitedLines* lines) {
    completed_ |= bit;
    // A 204, or a 200 with an empty body, counts as a failure. The flag is never reset, so a later
    // good fetch cannot undo it.
    if (statusCode == 200 && !body.empty()) {
        (bit == kTrelliswareVoiceGatewayFetchBit ? second_ : first_) = std::move(body);
    } else {
        failed_ = true;
    }
    const char* name = nullptr;
    // The Koravel bit must stand alone, while Trellisware needs both of its bits: after the
    // configuration completed_ is 2, still pending, and the voice gateway makes it 6.
    if (completed_ == kKoravelFetchBit) {
        name = "koravel";
    } else if ((completed_ & kTrelliswareConfigurationFetchBit) != 0 &&
               (completed_ & kTrelliswareVoiceGatewayFetchBit) != 0) {
        name = "trellisware";
    } else {
        return Outcome::kPending;
    }
    // If the configuration fetch gives 404 and the voice gateway then gives 200 with a body, the
    // first call returns kPending and the second kFailed, although second_ holds a document.
    if (failed_) {
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "%s interrogation failed", name);
        return Outcome::kFailed;
    }
    RateLimitedLines::writeTo(lines, ILogger::kDebug, kTag, "%s interrogation succeeded", name);
    return Outcome::kSucceeded;
}

}  // namespace Discovery
