// ServiceInterrogations: the HTTP(S) fetches that ask Koravel devices and
// Trellisware radios for their documents, one interrogation per reported
// service, the interrogations waiting for a slot, and the retrievers that
// ran them.
//
// An interrogation makes the fetches of its service (one for Koravel, two
// for Trellisware), each of a document of at most Discovery::kMaxDocumentBytes
// (a fetch of a larger one fails with its line) and each ending within the
// retriever's time limit. When its last fetch completes and every fetch
// brought a body, the documents go to the listener
// (onForwardKoravelQueryToActiveDiscoveryManager or
// onForwardTrelliswareQueryToActiveDiscoveryManager); otherwise the failure
// is logged once. A fetch that cannot start (its TLS set-up fails) counts as
// a failed fetch.
//
// At most kMaxInFlight interrogations run at once: a fetch that waits for
// its answer costs a thread and a socket, so many wait at once. A device's
// first ask (asked for with firstAsk) has the fetch's whole time limit
// while slots are free, so a device that answers within it (a loaded
// gateway whose head takes seconds) is fetched on its first ask; but while
// interrogations wait for a slot, a first ask that has run its short limit
// (kFirstAskLimitMs, measured from its start; a device that answers on its
// network answers well within it) is given up, whatever its fetch is doing:
// so addresses whose fetches never answer, whether their connections go
// unanswered, are accepted and left silent, are answered a byte at a time,
// or get the head at once and the body a trickle, hold a slot that long
// while others wait. A later ask (after a failure) has the whole time limit
// in every case, so a slow device is still fetched. Every interrogation
// asked for waits its turn, at most one per service (asking again for a
// waiting service keeps its place and takes the newer details), at most
// kMaxWaiting in all, the room shared fairly among the holders that ask
// (the address whose announcement recorded a device; Discovery::FairShares).
// A free slot goes to the holder with the fewest interrogations in flight,
// then the one whose last turn (a start or a failure) is the oldest, one
// never served first, so a holder whose fetches are slow or fail goes
// behind every holder that has none, and a holder's own interrogations run
// oldest first.
// So however many addresses keep their fetches stalled or failing, a
// device of another address never waits for their retries: at most for a
// slot to come free and for the first asks of the addresses never served
// that were seen before its own (1,023 of them: 1,023 x 2 s / 64 slots,
// about 32 s, the first 64 cut at 2 s once the others wait).
//
// Threads: request, startWaiting, abandon, deleteFinished and stopAll run
// on the owner's thread ("engineMainQ"); the queries may come from any
// thread. Completions run on each retriever's "urlRetriever" thread, hold
// the registry's mutex for all their work and call the listener and the
// ended callback with it held, so both copy and post (a free slot is
// filled by startWaiting on the owner's thread, never by a retriever's).
// The owner may call abandon while holding a lock of its own that no
// completion takes. stopAll stops and joins every fetch in flight (their
// documents are dropped, nothing is logged as a failure) and forgets the
// waiting ones; after it returns no completion reaches the listener. A
// finished retriever is kept until deleteFinished or stopAll, because its
// thread cannot join itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "config/DiscoveryConfiguration.h"
#include "config/PlatformDiscoveredService.h"
#include "discovery/FairShares.h"
#include "discovery/ReportedService.h"
#include "foundation/RateLimitedLines.h"

class IDiscoveryListener;
class UrlRetriever;

class ServiceInterrogations {
public:
    static constexpr std::size_t kMaxInFlight = 64;
    static constexpr std::size_t kMaxWaiting = 1024;
    static constexpr std::uint32_t kFirstAskLimitMs = 2000;

    // How an interrogation ended: its documents went to the listener, it
    // failed, or the service was abandoned meanwhile.
    enum class Ending { kSucceeded, kFailed, kAbandoned };
    // An interrogation has ended, and its slot is free. On a retriever's
    // thread, the registry's mutex held: it only posts.
    using EndedCallback = std::function<void(const std::string& serviceId, Ending ending)>;

    struct Request {
        enum Outcome { kStarted, kWaiting, kDropped };
        Outcome outcome = kDropped;
        // The service whose waiting interrogation gave way to this one
        // (empty: none).
        std::string gaveWay;
    };

    // `logOwner` is the "{%p}" of the log lines (the manager); `lines` the
    // owner's rate-limited lines, which the interrogations' lines and their
    // fetches' go through (it must outlive this object).
    ServiceInterrogations(const void* logOwner, RateLimitedLines& lines);
    // stopAll.
    ~ServiceInterrogations();
    ServiceInterrogations(const ServiceInterrogations&) = delete;
    ServiceInterrogations& operator=(const ServiceInterrogations&) = delete;

    // Before the first request.
    void setEndedCallback(EndedCallback callback) { ended_ = std::move(callback); }
    // For tests, before the first request: the short limit of first asks
    // while others wait (0: none; kFirstAskLimitMs by default), the
    // fetches' whole time limit (0: UrlRetriever::kTimeLimitMs, the
    // default) and the slots (at least 1; kMaxInFlight by default).
    void setFirstAskLimitMs(std::uint32_t limitMs) { firstAskLimitMs_ = limitMs; }
    void setTimeLimitMs(std::uint32_t limitMs) { timeLimitMs_ = limitMs; }
    void setSlots(std::size_t slots) { slots_ = slots != 0 ? slots : 1; }

    // Asks for the interrogation of `service` for `holder`, then starts
    // waiting interrogations while slots are free (startWaiting). Dropped,
    // with a rate-limited line, when kMaxWaiting wait and no waiting one of
    // a holder with more gives way. `firstAsk`: the device has not failed
    // since it was recorded (its short limit applies while others wait).
    Request request(const std::string& serviceId, const std::string& holder, Discovery::ServiceKind kind,
                    const ConfigurationObjects::PlatformDiscoveredService& service,
                    const ConfigurationObjects::DiscoveryConfiguration& configuration, IDiscoveryListener* listener,
                    bool firstAsk = false);
    // Starts waiting interrogations, in their turns, while slots are free,
    // with the client certificates and Koravel TLS settings of
    // `configuration`; their documents go to `listener` (not owned; it must
    // outlive stopAll).
    void startWaiting(const ConfigurationObjects::DiscoveryConfiguration& configuration,
                      IDiscoveryListener* listener);
    // The service is gone: its waiting interrogation is forgotten, and what
    // its interrogations in flight bring is dropped with a debug line.
    void abandon(const std::string& serviceId);

    // Deletes the retrievers whose fetch has completed.
    void deleteFinished();
    // Stops and joins every fetch in flight, forgets the waiting
    // interrogations, then deletes every retriever.
    void stopAll();

    // Interrogations whose last fetch has not completed.
    std::size_t inFlight() const;
    // Interrogations waiting for a slot.
    std::size_t waiting() const;
    // Whether an interrogation of the service waits or runs.
    bool pending(const std::string& serviceId) const;

private:
    struct Interrogation {
        std::string serviceId;
        std::string holder;
        IDiscoveryListener* listener = nullptr;
        Discovery::InterrogationProgress progress;
        bool abandoned = false;
    };
    struct Waiting {
        Discovery::ServiceKind kind = Discovery::ServiceKind::kKoravel;
        ConfigurationObjects::PlatformDiscoveredService service;
        bool firstAsk = false;
    };
    // A holder with interrogations waiting or in flight.
    struct Holder {
        std::size_t inFlight = 0;
        // The sequence number of its last start or failure; 0: none yet.
        std::uint64_t lastTurn = 0;
        // When it was first seen, for holders never served.
        std::uint64_t since = 0;
    };
    // Orders the holders with interrogations waiting: the first takes the
    // next free slot.
    using Turn = std::tuple<std::size_t, std::uint64_t, std::size_t, std::uint64_t, std::string>;

    // Holding mutex_.
    Turn turnOf(const std::string& name, const Holder& holder) const;
    // Takes the holder out of turns_ before a change; putBack files it again
    // (when it has interrogations waiting) or forgets it (when it has none
    // at all).
    void takeOutLocked(const std::string& name);
    void putBackLocked(const std::string& name);
    // Takes the interrogation whose turn it is off the waiting ones; false
    // when none waits or no slot is free.
    bool nextLocked(std::string& serviceId, std::string& holder, Waiting& waiting);
    // Puts the short limit of first asks in force while interrogations wait.
    void noteWaitingLocked() { othersWait_->store(!waiting_.empty(), std::memory_order_release); }
    // The interrogation ended: frees its slot and moves its holder's turn.
    void endLocked(const Interrogation& interrogation, bool succeeded);

    // Starts the fetches (a slot is taken for it).
    void start(const std::string& serviceId, const std::string& holder, const Waiting& waiting,
               const ConfigurationObjects::DiscoveryConfiguration& configuration, IDiscoveryListener* listener);
    // A fetch of `interrogation` has ended (on its retriever's thread, or on
    // the owner's thread when it could not start).
    void onFetchComplete(UrlRetriever& retriever, Interrogation& interrogation, std::uint64_t bit);

    const void* const logOwner_;
    EndedCallback ended_;
    std::uint32_t firstAskLimitMs_ = kFirstAskLimitMs;
    std::uint32_t timeLimitMs_ = 0;
    std::size_t slots_ = kMaxInFlight;
    // Interrogations wait for a slot: the first asks in flight have their
    // short limit. Shared with their retrievers, which read it as they go.
    const std::shared_ptr<std::atomic<bool>> othersWait_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex mutex_;
    std::unordered_map<UrlRetriever*, std::unique_ptr<UrlRetriever>> fetching_;
    std::vector<std::unique_ptr<UrlRetriever>> finished_;
    std::size_t inFlight_ = 0;
    // The waiting interrogations by service, who asked for them, and the
    // holders in their turns.
    std::unordered_map<std::string, Waiting> waiting_;
    Discovery::FairShares waitingShares_{kMaxWaiting};
    std::unordered_map<std::string, Holder> holders_;
    std::set<Turn> turns_;
    std::uint64_t sequence_ = 0;
    std::uint64_t givenWay_ = 0;
    // The lines that devices can provoke at any rate (any thread).
    RateLimitedLines& lines_;
};
