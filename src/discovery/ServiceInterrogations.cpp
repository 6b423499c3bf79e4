#include "discovery/ServiceInterrogations.h"

#include <utility>

#include "discovery/IDiscoveryListener.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "net/UrlRetriever.h"

namespace {

constexpr const char* kTag = "DiscoveryManager";

}  // namespace

ServiceInterrogations::ServiceInterrogations(const void* logOwner) : logOwner_(logOwner) {}

ServiceInterrogations::~ServiceInterrogations() {
    stopAll();
}

bool ServiceInterrogations::start(const std::string& serviceId, Discovery::ServiceKind kind,
                                  const ConfigurationObjects::PlatformDiscoveredService& service,
                                  const ConfigurationObjects::DiscoveryConfiguration& configuration,
                                  IDiscoveryListener* listener) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (inFlight_ >= kMaxInFlight) {
            lines_.write(ILogger::kWarning, kTag, "{%p} %zu interrogations in flight - interrogation of '%s' dropped",
                         logOwner_, inFlight_, Utils::escapedForLog(serviceId).c_str());
            return false;
        }
        ++inFlight_;
    }
    auto interrogation = std::make_shared<Interrogation>();
    interrogation->serviceId = serviceId;
    interrogation->listener = listener;
    const ConfigurationObjects::SecurityCertificate& credentials =
        kind == Discovery::ServiceKind::kKoravel ? configuration.koravel.security : configuration.trellisware.security;
    for (const Discovery::InterrogationFetch& fetch : Discovery::interrogationFetches(kind, service)) {
        auto owned = std::make_unique<UrlRetriever>();
        UrlRetriever* retriever = owned.get();
        retriever->setHost(fetch.host);
        retriever->setPort(fetch.port);
        retriever->setPath(fetch.path);
        retriever->setUseTls(fetch.useTls);
        retriever->setMaxBodyBytes(Discovery::kMaxDocumentBytes);
        if (fetch.clientCertificate) {
            retriever->setClientCertificate(credentials.certificate.c_str(), credentials.key.c_str());
        }
        if (fetch.koravelTlsSettings) {
            retriever->setTlsOptions(&configuration.koravel.tls);
        }
        retriever->setUserData(interrogation.get());
        // The closure shares the interrogation, so it lives as long as its
        // last retriever.
        retriever->setCompletionCallback([this, interrogation, bit = fetch.bit](UrlRetriever& done) {
            onFetchComplete(done, *interrogation, bit);
        });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fetching_.emplace(retriever, std::move(owned));
        }
        if (!retriever->get()) {
            lines_.write(ILogger::kError, kTag, "{%p} fetch of '%s' for service '%s' could not start", logOwner_,
                         Utils::escapedForLog(fetch.path).c_str(), Utils::escapedForLog(serviceId).c_str());
            onFetchComplete(*retriever, *interrogation, fetch.bit);
        }
    }
    return true;
}

void ServiceInterrogations::onFetchComplete(UrlRetriever& retriever, Interrogation& interrogation,
                                            std::uint64_t bit) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fetching_.find(&retriever);
    if (it == fetching_.end()) {
        // Stopped: stopAll owns the retriever and drops what it brought.
        return;
    }
    finished_.push_back(std::move(it->second));
    fetching_.erase(it);
    const ByteArray& body = retriever.getResponseBody();
    const Discovery::InterrogationProgress::Outcome outcome = interrogation.progress.complete(
        bit, retriever.getStatusCode(),
        std::string(reinterpret_cast<const char*>(body.data), body.data != nullptr ? body.length : 0), &lines_);
    if (outcome == Discovery::InterrogationProgress::Outcome::kPending) {
        return;
    }
    --inFlight_;
    if (outcome != Discovery::InterrogationProgress::Outcome::kSucceeded || interrogation.listener == nullptr) {
        return;
    }
    if (bit == Discovery::kKoravelFetchBit) {
        interrogation.listener->onForwardKoravelQueryToActiveDiscoveryManager(
            interrogation.progress.firstDocument().c_str(), interrogation.serviceId.c_str());
    } else {
        interrogation.listener->onForwardTrelliswareQueryToActiveDiscoveryManager(
            interrogation.progress.firstDocument().c_str(), interrogation.progress.secondDocument().c_str(),
            interrogation.serviceId.c_str());
    }
}

void ServiceInterrogations::deleteFinished() {
    std::vector<std::unique_ptr<UrlRetriever>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished.swap(finished_);
    }
    // Each destructor joins a thread that has left the mutex for good.
}

void ServiceInterrogations::stopAll() {
    std::unordered_map<UrlRetriever*, std::unique_ptr<UrlRetriever>> fetching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fetching.swap(fetching_);
        inFlight_ = 0;
    }
    if (!fetching.empty()) {
        LOGD(kTag, "{%p} stopping %zu fetches in flight", logOwner_, fetching.size());
    }
    // Outside the mutex: a completion that is about to take it finds its
    // retriever gone and returns, so the joins end.
    for (auto& [retriever, owned] : fetching) {
        owned->stop();
    }
    fetching.clear();
    deleteFinished();
}

std::size_t ServiceInterrogations::inFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_;
}
