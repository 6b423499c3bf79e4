// ServiceInterrogations: the HTTP(S) fetches that ask Koravel devices and
// Trellisware radios for their documents, one interrogation per reported
// service, and the retrievers that ran them.
//
// An interrogation makes the fetches of its service (one for Koravel, two
// for Trellisware), each of a document of at most Discovery::kMaxDocumentBytes
// (a fetch of a larger one fails with its line). When its last fetch completes and every fetch brought a
// body, the documents go to the listener given at start
// (onForwardKoravelQueryToActiveDiscoveryManager or
// onForwardTrelliswareQueryToActiveDiscoveryManager); otherwise the failure
// is logged once. A fetch that cannot start (its TLS set-up fails) counts as
// a failed fetch. At most kMaxInFlight interrogations run at once; further
// ones are dropped with a warning.
//
// Threads: start, deleteFinished and stopAll run on the owner's thread
// ("engineMainQ"); completions run on each retriever's "urlRetriever"
// thread, hold the registry's mutex for all their work and call the listener
// with it held, so a listener copies and posts. stopAll stops and joins
// every fetch in flight (their documents are dropped, nothing is logged as a
// failure); after it returns no completion reaches the listener. A finished
// retriever is kept until deleteFinished or stopAll, because its thread
// cannot join itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/DiscoveryConfiguration.h"
#include "config/PlatformDiscoveredService.h"
#include "discovery/ReportedService.h"
#include "foundation/RateLimitedLines.h"

class IDiscoveryListener;
class UrlRetriever;

class ServiceInterrogations {
public:
    static constexpr std::size_t kMaxInFlight = 16;

    // `logOwner` is the "{%p}" of the log lines (the manager).
    explicit ServiceInterrogations(const void* logOwner);
    // stopAll.
    ~ServiceInterrogations();
    ServiceInterrogations(const ServiceInterrogations&) = delete;
    ServiceInterrogations& operator=(const ServiceInterrogations&) = delete;

    // Starts the fetches that interrogate `service`, with the client
    // certificates and Koravel TLS settings of `configuration`; their
    // documents go to `listener` (not owned; it must outlive stopAll). False
    // when kMaxInFlight interrogations are already running.
    bool start(const std::string& serviceId, Discovery::ServiceKind kind,
               const ConfigurationObjects::PlatformDiscoveredService& service,
               const ConfigurationObjects::DiscoveryConfiguration& configuration, IDiscoveryListener* listener);

    // Deletes the retrievers whose fetch has completed.
    void deleteFinished();
    // Stops and joins every fetch in flight, then deletes every retriever.
    void stopAll();

    // Interrogations whose last fetch has not completed.
    std::size_t inFlight() const;

private:
    struct Interrogation {
        std::string serviceId;
        IDiscoveryListener* listener = nullptr;
        Discovery::InterrogationProgress progress;
    };

    // A fetch of `interrogation` has ended (on its retriever's thread, or on
    // the owner's thread when it could not start).
    void onFetchComplete(UrlRetriever& retriever, Interrogation& interrogation, std::uint64_t bit);

    const void* const logOwner_;
    mutable std::mutex mutex_;
    std::unordered_map<UrlRetriever*, std::unique_ptr<UrlRetriever>> fetching_;
    std::vector<std::unique_ptr<UrlRetriever>> finished_;
    std::size_t inFlight_ = 0;
    // The lines that devices can provoke at any rate (any thread).
    RateLimitedLines lines_;
};
