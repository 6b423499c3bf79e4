/*
 * Queues service interrogations fairly by holder and runs them as HTTP fetches in a limited number
 * of slots. A request is filed among the waiting ones, then startWaiting takes the holder whose
 * turn is first and launches its fetches; their completions, usually on other threads, collect the
 * documents, free the slot and inform the listener. A freed slot is not refilled there: the owner
 * has to call startWaiting again, and deleteFinished to release the used retrievers. The tables
 * are guarded by one mutex, and a change to a holder's place is bracketed by takeOutLocked and
 * putBackLocked.
 */
#include "discovery/ServiceInterrogations.h"

#include <utility>

#include "discovery/IDiscoveryListener.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "net/UrlRetriever.h"

namespace {

constexpr const char* kTag = "DiscoveryManager";

}  // namespace

ServiceInterrogations::ServiceInterrogations(const void* logOwner, RateLimitedLines& lines)
    : logOwner_(logOwner), lines_(lines) {}

// The retrievers' callbacks capture `this`, so they have to be stopped and joined before the
// members go.
ServiceInterrogations::~ServiceInterrogations() {
    stopAll();
}

// Compares in this order: fewest in flight, oldest last turn, fewest waiting, first seen; the name
// keeps keys unique. With one slot, A (seen 1) starts as turn 2 and B (seen 3) waits. Once A's
// fetch succeeds, B with last turn 0 precedes A with 2; after B starts as turn 4, A is first again
// if it has more waiting.
ServiceInterrogations::Turn ServiceInterrogations::turnOf(const std::string& name, const Holder& holder) const {
    return {holder.inFlight, holder.lastTurn, waitingShares_.heldBy(name), holder.since, name};
}

// Rebuilds the key from the current numbers, so it has to run before the in-flight count, last
// turn or waiting count changes; afterwards the erase would miss and leave a stale turn behind.
void ServiceInterrogations::takeOutLocked(const std::string& name) {
    const auto it = holders_.find(name);
    if (it != holders_.end() && waitingShares_.heldBy(name) != 0) {
        turns_.erase(turnOf(name, it->second));
    }
}

void ServiceInterrogations::putBackLocked(const std::string& name) {
    const auto it = holders_.find(name);
    if (it == holders_.end()) {
        return;
    }
    if (waitingShares_.heldBy(name) != 0) {
        turns_.insert(turnOf(name, it->second));
    } else if (it->second.inFlight == 0) {
        // A forgotten holder loses its last turn as well: when it asks again it counts as never
        // served, with a new `since`.
        holders_.erase(it);
    }
}

ServiceInterrogations::Request ServiceInterrogations::request(
    const std::string& serviceId, const std::string& holder, Discovery::ServiceKind kind,
    const ConfigurationObjects::PlatformDiscoveredService& service,
    const ConfigurationObjects::DiscoveryConfiguration& configuration, IDiscoveryListener* listener, bool firstAsk) {
    Request result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto known = waiting_.find(serviceId);
        // The holder that asked first keeps the entry, even if `holder` is another now; no count
        // changes, so turns_ needs no update.
        if (known != waiting_.end()) {
            // Its place is kept; it starts with what was asked last.
            known->second = Waiting{kind, service, firstAsk};
        } else {
            if (waitingShares_.size() >= kMaxWaiting) {
                const std::string* victim = waitingShares_.victimFor(holder);
                if (victim == nullptr) {
                    lines_.write(ILogger::kWarning, kTag,
                                 "{%p} %zu interrogations waiting - interrogation of '%s' of %s dropped: it holds "
                                 "%zu, the most any holds %zu",
                                 logOwner_, waiting_.size(), Utils::escapedForLog(serviceId).c_str(),
                                 Utils::escapedForLog(holder).c_str(), waitingShares_.heldBy(holder),
                                 waitingShares_.mostHeld());
                    return result;
                }
                result.gaveWay = *victim;
                const std::string goneHolder = *waitingShares_.holderOf(result.gaveWay);
                takeOutLocked(goneHolder);
                waitingShares_.erase(result.gaveWay);
                waiting_.erase(result.gaveWay);
                putBackLocked(goneHolder);
                ++givenWay_;
                // The victim is already gone from waiting_, so 1 is added to log the number that
                // waited, 1024 rather than 1023.
                lines_.write(ILogger::kWarning, kTag,
                             "{%p} %zu interrogations waiting - interrogation of '%s' of %s gave way to '%s' of %s "
                             "(%llu given way so far)",
                             logOwner_, waiting_.size() + 1, Utils::escapedForLog(result.gaveWay).c_str(),
                             Utils::escapedForLog(goneHolder).c_str(), Utils::escapedForLog(serviceId).c_str(),
                             Utils::escapedForLog(holder).c_str(), static_cast<unsigned long long>(givenWay_));
            }
            const auto made = holders_.try_emplace(holder);
            if (made.second) {
                made.first->second.since = ++sequence_;
            }
            takeOutLocked(holder);
            waiting_.emplace(serviceId, Waiting{kind, service, firstAsk});
            waitingShares_.add(serviceId, holder);
            putBackLocked(holder);
        }
    }
    // Called with the mutex released, since startWaiting locks it again and std::mutex is not
    // recursive. Whether this service got a slot is then read from its absence in waiting_.
    startWaiting(configuration, listener);
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.count(serviceId) == 0) {
        result.outcome = Request::kStarted;
        return result;
    }
    result.outcome = Request::kWaiting;
    // One line per kind and interval: a flood of devices waits here.
    lines_.write(ILogger::kDebug, kTag, "{%p} %zu interrogations in flight - interrogation of '%s' waits its turn "
                 "(%zu waiting)", logOwner_, inFlight_, Utils::escapedForLog(serviceId).c_str(), waiting_.size());
    return result;
}

bool ServiceInterrogations::nextLocked(std::string& serviceId, std::string& holder, Waiting& waiting) {
    if (inFlight_ >= slots_ || turns_.empty()) {
        return false;
    }
    // The name is copied before takeOutLocked erases the turn it lies in. That call in turn
    // precedes the change of the waiting count and of inFlight, both part of the key.
    holder = std::get<4>(*turns_.begin());
    serviceId = *waitingShares_.oldestOf(holder);
    takeOutLocked(holder);
    const auto entry = waiting_.find(serviceId);
    waiting = std::move(entry->second);
    waiting_.erase(entry);
    waitingShares_.erase(serviceId);
    Holder& h = holders_.at(holder);
    ++h.inFlight;
    h.lastTurn = ++sequence_;
    putBackLocked(holder);
    ++inFlight_;
    return true;
}

// Runs once per interrogation, not per fetch, when its progress is no longer pending. A success
// leaves lastTurn at the number given at the start, while a failure takes a newer one.
void ServiceInterrogations::endLocked(const Interrogation& interrogation, bool succeeded) {
    --inFlight_;
    const auto it = holders_.find(interrogation.holder);
    if (it == holders_.end()) {
        return;
    }
    takeOutLocked(interrogation.holder);
    --it->second.inFlight;
    if (!succeeded) {
        // Behind every holder whose fetches did not fail since.
        it->second.lastTurn = ++sequence_;
    }
    putBackLocked(interrogation.holder);
}

void ServiceInterrogations::startWaiting(const ConfigurationObjects::DiscoveryConfiguration& configuration,
                                         IDiscoveryListener* listener) {
    for (;;) {
        std::string serviceId;
        std::string holder;
        Waiting waiting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!nextLocked(serviceId, holder, waiting)) {
                // Only here, once the free slots are taken: one that is
                // asked for while a slot is free never counts as waiting.
                noteWaitingLocked();
                return;
            }
        }
        // Runs without the mutex: a fetch that cannot start completes at once on this thread, and
        // onFetchComplete locks the mutex. A slot freed that way is seen by the next pass.
        start(serviceId, holder, waiting, configuration, listener);
    }
}

void ServiceInterrogations::start(const std::string& serviceId, const std::string& holder, const Waiting& waiting,
                                  const ConfigurationObjects::DiscoveryConfiguration& configuration,
                                  IDiscoveryListener* listener) {
    auto interrogation = std::make_shared<Interrogation>();
    interrogation->serviceId = serviceId;
    interrogation->holder = holder;
    interrogation->listener = listener;
    const ConfigurationObjects::SecurityCertificate& credentials = waiting.kind == Discovery::ServiceKind::kKoravel
                                                                       ? configuration.koravel.security
                                                                       : configuration.trellisware.security;
    for (const Discovery::InterrogationFetch& fetch : Discovery::interrogationFetches(waiting.kind, waiting.service)) {
        auto owned = std::make_unique<UrlRetriever>();
        UrlRetriever* retriever = owned.get();
        retriever->setHost(fetch.host);
        retriever->setPort(fetch.port);
        retriever->setPath(fetch.path);
        retriever->setUseTls(fetch.useTls);
        retriever->setMaxBodyBytes(Discovery::kMaxDocumentBytes);
        retriever->setLines(&lines_);
        retriever->setTimeLimitMs(timeLimitMs_);
        if (waiting.firstAsk) {
            retriever->setShortLimit(firstAskLimitMs_, othersWait_);
        }
        if (fetch.clientCertificate) {
            retriever->setClientCertificate(credentials.certificate.c_str(), credentials.key.c_str());
        }
        if (fetch.koravelTlsSettings) {
            retriever->setTlsOptions(&configuration.koravel.tls);
        }
        // A plain pointer for abandon and pending; the shared pointer in the closure below keeps
        // its target alive.
        retriever->setUserData(interrogation.get());
        // The closure shares the interrogation, so it lives as long as its
        // last retriever.
        retriever->setCompletionCallback([this, interrogation, bit = fetch.bit](UrlRetriever& done) {
            onFetchComplete(done, *interrogation, bit);
        });
        {
            // Registered before get(), because the completion can arrive on another thread before
            // get() returns, and a retriever not in fetching_ is taken for a stopped one and its
            // document dropped.
            std::lock_guard<std::mutex> lock(mutex_);
            fetching_.emplace(retriever, std::move(owned));
        }
        if (!retriever->get()) {
            lines_.write(ILogger::kError, kTag, "{%p} fetch of '%s' for service '%s' could not start", logOwner_,
                         Utils::escapedForLog(fetch.path).c_str(), Utils::escapedForLog(serviceId).c_str());
            // Takes the usual path, so the missing document is counted; otherwise the
            // interrogation would stay pending and hold its slot.
            onFetchComplete(*retriever, *interrogation, fetch.bit);
        }
    }
}

void ServiceInterrogations::onFetchComplete(UrlRetriever& retriever, Interrogation& interrogation,
                                            std::uint64_t bit) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fetching_.find(&retriever);
    if (it == fetching_.end()) {
        // Stopped: stopAll owns the retriever and drops what it brought.
        return;
    }
    // Moving the owner leaves the object where it is, so `retriever` stays valid for the rest of
    // this call.
    finished_.push_back(std::move(it->second));
    fetching_.erase(it);
    const ByteArray& body = retriever.getResponseBody();
    const Discovery::InterrogationProgress::Outcome outcome = interrogation.progress.complete(
        bit, retriever.getStatusCode(),
        std::string(reinterpret_cast<const char*>(body.data), body.data != nullptr ? body.length : 0), &lines_);
    if (outcome == Discovery::InterrogationProgress::Outcome::kPending) {
        return;
    }
    const bool succeeded = outcome == Discovery::InterrogationProgress::Outcome::kSucceeded &&
                           !interrogation.abandoned && interrogation.listener != nullptr;
    // Uses the fetches' outcome, not `succeeded`: a holder is not sent back in the turns because
    // its service was abandoned. It precedes the ended callback, which is told that the slot is
    // free.
    endLocked(interrogation, outcome == Discovery::InterrogationProgress::Outcome::kSucceeded);
    if (interrogation.abandoned) {
        lines_.write(ILogger::kDebug, kTag, "{%p} documents of '%s' dropped: the service has gone since it was asked",
                     logOwner_, Utils::escapedForLog(interrogation.serviceId).c_str());
    } else if (succeeded && bit == Discovery::kKoravelFetchBit) {
        interrogation.listener->onForwardKoravelQueryToActiveDiscoveryManager(
            interrogation.progress.firstDocument().c_str(), interrogation.serviceId.c_str());
    } else if (succeeded) {
        interrogation.listener->onForwardTrelliswareQueryToActiveDiscoveryManager(
            interrogation.progress.firstDocument().c_str(), interrogation.progress.secondDocument().c_str(),
            interrogation.serviceId.c_str());
    }
    if (ended_) {
        // A success without a listener is reported as kFailed, as `succeeded` requires one.
        ended_(interrogation.serviceId, interrogation.abandoned ? Ending::kAbandoned
                                        : succeeded             ? Ending::kSucceeded
                                                                : Ending::kFailed);
    }
}

void ServiceInterrogations::abandon(const std::string& serviceId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.count(serviceId) != 0) {
        const std::string holder = *waitingShares_.holderOf(serviceId);
        takeOutLocked(holder);
        waiting_.erase(serviceId);
        waitingShares_.erase(serviceId);
        putBackLocked(holder);
        noteWaitingLocked();
    }
    // The fetches run on and keep their slot; the mark only makes onFetchComplete drop what they
    // bring. Two fetches of one interrogation share the mark, so setting it twice is harmless.
    for (const auto& [retriever, owned] : fetching_) {
        auto* interrogation = static_cast<Interrogation*>(retriever->getUserData());
        if (interrogation->serviceId == serviceId) {
            interrogation->abandoned = true;
        }
    }
}

void ServiceInterrogations::deleteFinished() {
    std::vector<std::unique_ptr<UrlRetriever>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping keeps the lock short: the joins happen when `finished` is destroyed, after the
        // mutex is released, so other completions are not held up.
        finished.swap(finished_);
    }
    // Each destructor joins a thread that has left the mutex for good.
}

void ServiceInterrogations::stopAll() {
    std::unordered_map<UrlRetriever*, std::unique_ptr<UrlRetriever>> fetching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptying the table makes late completions return early, so they never reach endLocked;
        // that is why the in-flight count is reset here by hand.
        fetching.swap(fetching_);
        inFlight_ = 0;
        waiting_.clear();
        waitingShares_.clear();
        holders_.clear();
        turns_.clear();
        noteWaitingLocked();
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
    // Retrievers that had completed before the swap sit in finished_ and are released here.
    deleteFinished();
}

std::size_t ServiceInterrogations::inFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_;
}

std::size_t ServiceInterrogations::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

bool ServiceInterrogations::pending(const std::string& serviceId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.count(serviceId) != 0) {
        return true;
    }
    for (const auto& [retriever, owned] : fetching_) {
        const auto* interrogation = static_cast<const Interrogation*>(retriever->getUserData());
        // An abandoned interrogation does not count, so a service that comes back reads as not
        // pending while its old fetches still run.
        if (interrogation->serviceId == serviceId && !interrogation->abandoned) {
            return true;
        }
    }
    return false;
}
