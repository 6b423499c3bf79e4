#include "engine/RelayLinkRegistry.h"

#include <ondrix/ondrix.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <thread>

#include "config/Veskapoint.h"
#include "engine/EngineTag.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "group/IRelayLink.h"
#include "relay/RelayLinkFactory.h"

// A link's own thread for its stops, a start asked for behind one, and its
// deletion: it runs the jobs handed to it in order and ends once none is
// left, so a link with nothing to stop holds no thread. A job handed over
// after that starts a new thread; the one before has run its last job by
// then, so the order holds across threads.
//
// post and reap: the registry's owner; the jobs: the thread itself.
class RelayLinkRegistry::LinkThread {
public:
    LinkThread() = default;
    // Lets the jobs handed over run to their end.
    ~LinkThread() {
        std::thread last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last = std::move(thread_);
        }
        if (last.joinable()) {
            last.join();
        }
    }
    LinkThread(const LinkThread&) = delete;
    LinkThread& operator=(const LinkThread&) = delete;

    // Queues `job`; starts the thread when none runs.
    void post(const char* name, std::function<void()> job) {
        std::thread ended;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back({name, std::move(job)});
            if (running_) {
                return;
            }
            running_ = true;
            ended = std::move(thread_);
            thread_ = std::thread([this] { run(); });
        }
        // Past its last job: only its return is left.
        if (ended.joinable()) {
            ended.join();
        }
    }

    // Joins the thread when it has ended (never waits for a job).
    void reap() {
        std::thread ended;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (running_) {
                return;
            }
            ended = std::move(thread_);
        }
        if (ended.joinable()) {
            ended.join();
        }
    }

private:
    struct Job {
        const char* name;
        std::function<void()> work;
    };

    void run() {
        PlatformSetThreadName("leafStop");
        std::unique_lock<std::mutex> lock(mutex_);
        while (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job.work();
            } catch (const std::exception& e) {
                LOGE(kEngineTag, "relay link job '%s' threw: %s", job.name,
                     Utils::escapedForLog(e.what(), 1024).c_str());
            } catch (...) {
                LOGE(kEngineTag, "relay link job '%s' threw", job.name);
            }
            job.work = nullptr;
            lock.lock();
        }
        running_ = false;
    }

    std::mutex mutex_;
    std::deque<Job> jobs_;
    bool running_ = false;
    std::thread thread_;
};

struct RelayLinkRegistry::Entry {
    std::unique_ptr<IRelayLink> link;
    std::int32_t groupCount = 0;
    std::int32_t userCount = 0;
    // When housekeeping stops the unused link; 0: none.
    std::uint64_t idleDeadlineMs = 0;
    // Stops queued on `thread` that have not ended.
    std::atomic<std::int32_t> stopsUnderWay{0};
    // The link was stopped and deleted on `thread`.
    std::atomic<bool> deleted{false};
    // Declared last: its jobs end before anything they touch goes.
    LinkThread thread;
};

RelayLinkRegistry::RelayLinkRegistry() = default;

RelayLinkRegistry::~RelayLinkRegistry() {
    stopAll();
}

void RelayLinkRegistry::setFactory(Factory factory) {
    factory_ = std::move(factory);
}

IRelayLink* RelayLinkRegistry::attachGroup(const ConfigurationObjects::VeskapointCluster& cluster,
                                           const RelayLinkContext& context, const std::string& groupId) {
    for (const auto& entry : links_) {
        if (entry->link->isSameCluster(cluster)) {
            LOGD(kEngineTag, "createGroup/incrementing use count for unicast leaf");
            ++entry->groupCount;
            return entry->link.get();
        }
    }
    std::unique_ptr<IRelayLink> link = factory_ ? factory_(context) : createRelayLink(context);
    if (link == nullptr) {
        LOGW(kEngineTag, "createGroup/relay links are not available in this build");
        return nullptr;
    }
    LOGD(kEngineTag, "createGroup/creating unicast leaf");
    if (!link->setCluster(cluster)) {
        LOGE(kEngineTag, "createGroup/the relay link refused the cluster of group '%s'",
             Utils::escapedForLog(groupId).c_str());
        return nullptr;
    }
    auto entry = std::make_unique<Entry>();
    entry->link = std::move(link);
    entry->groupCount = 1;
    links_.push_back(std::move(entry));
    return links_.back()->link.get();
}

void RelayLinkRegistry::detachGroup(IRelayLink* link) {
    const auto found =
        std::find_if(links_.begin(), links_.end(), [link](const auto& entry) { return entry->link.get() == link; });
    if (found == links_.end() || --(*found)->groupCount > 0) {
        return;
    }
    LOGD(kEngineTag, "deleteGroup/deleting unicast leaf");
    deleteOnLinkThread(found);
}

RelayLinkRegistry::Entry* RelayLinkRegistry::find(const IRelayLink* link) const {
    for (const auto& entry : links_) {
        if (entry->link.get() == link) {
            return entry.get();
        }
    }
    return nullptr;
}

void RelayLinkRegistry::stopOnLinkThread(Entry& entry) {
    entry.stopsUnderWay.fetch_add(1);
    IRelayLink* link = entry.link.get();
    std::atomic<std::int32_t>* underWay = &entry.stopsUnderWay;
    entry.thread.post("stopRelayLink", [link, underWay] {
        link->stop();
        underWay->fetch_sub(1);
    });
}

void RelayLinkRegistry::deleteOnLinkThread(std::vector<std::unique_ptr<Entry>>::iterator at) {
    Entry* entry = at->get();
    deleting_.push_back(std::move(*at));
    links_.erase(at);
    entry->thread.post("deleteRelayLink", [this, entry] {
        entry->link->stop();
        entry->link.reset();
        {
            std::lock_guard<std::mutex> lock(doneMutex_);
            entry->deleted.store(true);
        }
        doneSignal_.notify_all();
    });
}

void RelayLinkRegistry::reapThreads() {
    // A deleted link's thread has run its last job: joining it is immediate.
    std::erase_if(deleting_, [](const auto& entry) { return entry->deleted.load(); });
    for (const auto& entry : links_) {
        entry->thread.reap();
    }
}

void RelayLinkRegistry::acquire(IRelayLink* link) {
    Entry* entry = find(link);
    if (entry == nullptr) {
        return;
    }
    if (++entry->userCount == 1) {
        entry->idleDeadlineMs = 0;
        if (entry->stopsUnderWay.load() > 0) {
            // Behind the stop, on the thread that runs it: a start here would
            // wait for it.
            entry->thread.post("startRelayLink", [link] { link->start(); });
        } else {
            entry->link->start();
        }
    }
}

void RelayLinkRegistry::release(IRelayLink* link, std::uint64_t nowMs) {
    Entry* entry = find(link);
    if (entry == nullptr) {
        return;
    }
    if (--entry->userCount <= 0) {
        entry->userCount = 0;
        entry->idleDeadlineMs = nowMs + kIdleStopMs;
    }
}

void RelayLinkRegistry::performHousekeeping(std::uint64_t nowMs, std::int32_t roundtripIntervalMs) {
    bool roundtrip = false;
    if (roundtripIntervalMs > 0 && nowMs - lastRoundtripMs_ >= static_cast<std::uint64_t>(roundtripIntervalMs)) {
        lastRoundtripMs_ = nowMs;
        roundtrip = true;
    }
    for (const auto& entry : links_) {
        if (entry->idleDeadlineMs == 0) {
            entry->link->performHouseKeeping();
            if (roundtrip) {
                entry->link->sendRoundtripRequest();
            }
        } else if (nowMs >= entry->idleDeadlineMs) {
            LOGD(kEngineTag, "housekeeper stopping unicast link");
            entry->idleDeadlineMs = 0;
            stopOnLinkThread(*entry);
        }
    }
    reapThreads();
}

void RelayLinkRegistry::setNetworkConnected(bool connected) {
    for (const auto& entry : links_) {
        entry->link->setNetworkConnected(connected);
    }
}

void RelayLinkRegistry::stopAll() {
    while (!links_.empty()) {
        deleteOnLinkThread(links_.begin());
    }
    if (deleting_.empty()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopAllWaitMs);
    std::unique_lock<std::mutex> lock(doneMutex_);
    const bool done = doneSignal_.wait_until(lock, deadline, [this] {
        return std::all_of(deleting_.begin(), deleting_.end(), [](const auto& entry) { return entry->deleted.load(); });
    });
    lock.unlock();
    if (!done) {
        const auto left =
            std::count_if(deleting_.begin(), deleting_.end(), [](const auto& entry) { return !entry->deleted.load(); });
        LOGW(kEngineTag,
             "stopping relay links exceeded wait time of %u milliseconds, %zu still stopping - waiting for them",
             static_cast<unsigned>(kStopAllWaitMs), static_cast<std::size_t>(left));
    }
    // Joins each link's thread: one whose link is still stopping lets it end
    // its stop (bounded by the link) and its deletion first.
    deleting_.clear();
}
