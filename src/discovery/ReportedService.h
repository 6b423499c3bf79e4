// Services whose groups are learnt by asking them over HTTP(S): Koravel
// devices (their talk-group document) and Trellisware radios (their two
// configuration documents). A service reaches the discovery manager from the
// host, as the JSON of a PlatformDiscoveredService, or from a Koravel NOTIFY.
// Here: reading the host's report, the fetches an interrogation makes, and
// how an interrogation's completed fetches add up. Pure: no retrievers, no
// locks; the manager owns those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/PlatformDiscoveredService.h"

class RateLimitedLines;

namespace Discovery {

enum class ServiceKind { kKoravel, kTrellisware };

// Reads a host-reported service (tag "DiscoveryManager", `logOwner` as the
// "{%p}"). nullopt for an empty or unreadable text, with "{%p}
// platformServiceRediscovered failed to parse notification information"
// (error), and for a type other than "_vklkoravelcore._tcp" and
// "_cheetahs._tcp", with "{%p} platformServiceRediscovered does not support
// '%s'" (warning, the type).
std::optional<ServiceKind> readReportedService(std::string_view json,
                                               ConfigurationObjects::PlatformDiscoveredService& out,
                                               const void* logOwner);

// The largest document an interrogation fetches: a larger Content-Length is
// refused before the body is read, and a body of unknown size is not read.
inline constexpr std::size_t kMaxDocumentBytes = 1u << 20;
// The most talk groups (Koravel) or voice channels (Trellisware) taken from
// one document; the rest are dropped with a warning.
inline constexpr std::size_t kMaxTalkGroupsPerDocument = 1024;

// The completion bits of the fetches.
inline constexpr std::uint64_t kKoravelFetchBit = 1;
inline constexpr std::uint64_t kTrelliswareConfigurationFetchBit = 2;
inline constexpr std::uint64_t kTrelliswareVoiceGatewayFetchBit = 4;

struct InterrogationFetch {
    std::uint64_t bit = 0;
    // Host and port given to the retriever; empty and 0 when `path` is a
    // whole URL that names them (a Koravel LOCATION).
    std::string host;
    std::int32_t port = 0;
    std::string path;
    bool useTls = false;
    // HTTPS with the client certificate and key of the service's kind
    // (Koravel or Trellisware) from the discovery configuration.
    bool clientCertificate = false;
    // The Koravel TLS settings of the discovery configuration apply.
    bool koravelTlsSettings = false;
};

// The fetches that interrogate `service`: for Koravel one, at the service's
// host, port and uri, over HTTPS with the Koravel certificate and TLS
// settings when the uri starts with "https://" (any case), else plain HTTP;
// for Trellisware two over HTTPS on port 443 of the service's host, the
// configuration and the voice-gateway document, with the Trellisware
// certificate.
std::vector<InterrogationFetch> interrogationFetches(ServiceKind kind,
                                                     const ConfigurationObjects::PlatformDiscoveredService& service);

// What one interrogation's fetches have brought. Not locked: the manager
// calls it under the lock its completions share.
class InterrogationProgress {
public:
    enum class Outcome {
        // A Trellisware fetch whose partner has not completed.
        kPending,
        // Every fetch completed with a body: forward the documents.
        kSucceeded,
        // Every fetch completed, at least one without a body.
        kFailed,
    };

    // Records the fetch of `bit` as completed with `statusCode` and `body`: a
    // 200 with a non-empty body is kept as its document, anything else fails
    // the interrogation. When this completes the interrogation, logs
    // "koravel interrogation succeeded" (debug) or "koravel interrogation
    // failed" (error), or the same with "trellisware" (tag
    // "DiscoveryManager"), through `lines` when given.
    Outcome complete(std::uint64_t bit, std::int32_t statusCode, std::string body, RateLimitedLines* lines = nullptr);

    // The Koravel document or the Trellisware configuration document.
    const std::string& firstDocument() const { return first_; }
    // The Trellisware voice-gateway document.
    const std::string& secondDocument() const { return second_; }

private:
    std::uint64_t completed_ = 0;
    bool failed_ = false;
    std::string first_;
    std::string second_;
};

}  // namespace Discovery
