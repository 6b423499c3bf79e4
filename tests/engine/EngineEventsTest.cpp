// Core timers and the relay of the engine's own events.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineFixture.h"
#include "foundation/IHighResTimerNotification.h"

namespace {

using enginetest::EngineFixture;
using enginetest::threadCount;
using enginetest::waitFor;

// Runs the engine's core timers and its own event relay against recorders that live on each test's
// stack. The recorders' callbacks run on an engine thread and store counts, texts and the name
// from currentThreadName(), while the test thread polls them with waitFor through atomics or under
// a mutex. Because the fixture destroys the engine only in TearDown, after those locals are gone,
// the tests call stop() themselves before returning, so no callback can reach a dead recorder.
std::string currentThreadName() {
    // Linux limits a thread name to 15 characters plus the terminator, and pthread_getname_np
    // rejects a smaller buffer. The zero fill makes a failed call yield an empty name.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Counts its references and ticks, and records the thread of its ticks.
class CountingRegistrant : public IHighResTimerNotification {
public:
    void onHighResTimerPreTick(std::uint64_t, std::uint64_t) override { preTicks.fetch_add(1); }
    void onHighResTimerTick(std::uint64_t, std::uint64_t) override {
        ticks.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(currentThreadName());
    }
    void onHighResTimerPostTick(std::uint64_t, std::uint64_t) override { postTicks.fetch_add(1); }
    std::int32_t addRef() override { return references.fetch_add(1); }
    // Reaching zero deletes nothing, since the test owns the object; the count exists only to be
    // compared.
    void releaseRef() override { references.fetch_sub(1); }

    std::atomic<int> preTicks{0};
    std::atomic<int> ticks{0};
    std::atomic<int> postTicks{0};
    std::atomic<int> references{0};
    std::mutex mutex;
    std::vector<std::string> threads;
};

// Intervals are in nanoseconds: 10'000'000 ns is 10 ms.
constexpr std::uint64_t k10Ms = 10'000'000;
constexpr std::uint64_t k20Ms = 20'000'000;

class EngineEventsTest : public EngineFixture {};

TEST_F(EngineEventsTest, CoreTimersShareOneThreadPerIntervalAndTickOnTheEngineThread) {
    CountingRegistrant first;
    CountingRegistrant second;
    startEngine();
    // A baseline taken after the start, so that the checks below see only the threads the timers
    // add.
    const std::size_t hrtBefore = threadCount("HRT");

    engine_->registerCoreTimerNotification(&first, k10Ms);
    engine_->registerCoreTimerNotification(&first, k10Ms);
    engine_->registerCoreTimerNotification(&second, k10Ms);
    // The second registration takes no reference of its own; a tick in flight
    // on "engineMainQ" holds one more until it ends, so between ticks there is
    // one.
    EXPECT_TRUE(waitFor([&] { return first.references.load() == 1; }));
    // Counts intervals, not registrants: two registrants at 10 ms make one timer.
    EXPECT_EQ(engine_->coreTimerCount(), 1u);
    // Five rounds of the shared interval also give `first` time to record thread names; with an
    // empty list the loop below would check nothing.
    EXPECT_TRUE(waitFor([&] { return second.ticks.load() >= 5; }));
    EXPECT_TRUE(waitFor([&] { return threadCount("HRT") == hrtBefore + 1; }));
    {
        // `first` is still registered, so a tick may append to the list while it is being read.
        std::lock_guard<std::mutex> lock(first.mutex);
        ASSERT_FALSE(first.threads.empty());
        for (const std::string& name : first.threads) {
            EXPECT_EQ(name, "engineMainQ");
        }
    }

    // One call undoes both registrations of `first`, and the timer stays because `second` still
    // uses it.
    engine_->unregisterCoreTimerNotification(&first, k10Ms);
    // A tick running on "engineMainQ" holds a reference of its own until it
    // ends.
    EXPECT_TRUE(waitFor([&] { return first.references.load() == 0; }));
    EXPECT_EQ(engine_->coreTimerCount(), 1u);
    const int secondTicks = second.ticks.load();
    // With 7 ticks noted, this waits for the 11th: the timer goes on for the registrant that is
    // left.
    EXPECT_TRUE(waitFor([&] { return second.ticks.load() > secondTicks + 3; }));

    engine_->unregisterCoreTimerNotification(&second, k10Ms);
    EXPECT_EQ(engine_->coreTimerCount(), 0u);
    // The timer count drops at once, but the thread and a tick's reference may end a little later,
    // hence the polling.
    EXPECT_TRUE(waitFor([&] { return threadCount("HRT") == hrtBefore; }));
    EXPECT_TRUE(waitFor([&] { return second.references.load() == 0; }));
    // Every round reached every registrant of the snapshot once.
    engine_->stop();
    // Compared only after the stop, since in the middle of a round preTicks is ahead of ticks.
    EXPECT_EQ(second.preTicks.load(), second.ticks.load());
    EXPECT_EQ(second.postTicks.load(), second.ticks.load());
}

TEST_F(EngineEventsTest, CoreTimersNeedAStartedEngineAndEndWithTheStop) {
    CountingRegistrant early;
    ASSERT_TRUE(createEngine(enginetest::testPolicy(folder_.path())));
    // The engine is created but not started, so this registration leaves neither a timer nor a
    // reference.
    engine_->registerCoreTimerNotification(&early, k10Ms);
    EXPECT_EQ(engine_->coreTimerCount(), 0u);
    EXPECT_EQ(early.references.load(), 0);

    CountingRegistrant a;
    CountingRegistrant b;
    ASSERT_TRUE(engine_->start());
    engine_->registerCoreTimerNotification(&a, k10Ms);
    engine_->registerCoreTimerNotification(&b, k20Ms);
    EXPECT_EQ(engine_->coreTimerCount(), 2u);
    engine_->stop();
    EXPECT_EQ(engine_->coreTimerCount(), 0u);
    // The stop gives back the references its registrations held.
    EXPECT_EQ(a.references.load(), 0);
    EXPECT_EQ(b.references.load(), 0);
    const int ticks = a.ticks.load();
    // Five periods of `a`'s timer, enough for a surviving one to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(a.ticks.load(), ticks);
}

TEST_F(EngineEventsTest, RegistrantMayUnregisterItselfFromItsTick) {
    class SelfRemoving : public CountingRegistrant {
    public:
        void onHighResTimerTick(std::uint64_t periodNs, std::uint64_t value) override {
            CountingRegistrant::onHighResTimerTick(periodNs, value);
            // Runs inside the round that is calling this object. A registration is identified by
            // registrant and interval, and the period passed to the tick serves as that interval.
            engine->unregisterCoreTimerNotification(this, periodNs);
        }
        Engine* engine = nullptr;
    };
    SelfRemoving registrant;
    CountingRegistrant other;
    startEngine();
    // Set before registering, because the first tick uses the pointer without checking it.
    registrant.engine = engine_.get();
    engine_->registerCoreTimerNotification(&registrant, k10Ms);
    engine_->registerCoreTimerNotification(&other, k10Ms);
    EXPECT_TRUE(waitFor([&] { return other.ticks.load() >= 3; }));
    EXPECT_EQ(registrant.ticks.load(), 1);
    // The round in which it unregistered still completes, so the post-tick arrives once. By the
    // third tick of `other` that round is over, and its reference can be checked without waiting.
    EXPECT_EQ(registrant.postTicks.load(), 1);
    EXPECT_EQ(registrant.references.load(), 0);
    engine_->stop();
    EXPECT_EQ(other.references.load(), 0);
}

// Records the engine events it receives and the thread that delivered them.
class RecordingEngineSubscriber : public IEngineNotifications {
public:
    void onEngineStarted(const char* json) override { record("started", json); }
    void onEngineStopped(const char* json) override { record("stopped", json); }
    void onEngineAudioDevicesRefreshed(const char* json) override { record("devicesRefreshed", json); }
    void onEngineGroupByGroupPcmPowerLevels(const char* json) override { record("pcmPowerLevels", json); }
    void onEngineAudioDeviceEvent(const char* json) override { record("deviceEvent", json); }

    struct Event {
        std::string name;
        std::string text;
        std::string thread;
    };
    std::vector<Event> events() {
        // Returns a copy made under the lock, so the test can inspect it while the engine thread
        // appends.
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void record(const char* name, const char* json) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null text is stored as "(null)" to keep it distinct from an empty one.
        events_.push_back({name, json != nullptr ? json : "(null)", currentThreadName()});
    }
    std::mutex mutex_;
    std::vector<Event> events_;
};

TEST_F(EngineEventsTest, EngineEventsReachTheSubscriberOnTheEngineThreadInOrder) {
    RecordingEngineSubscriber subscriber;
    startEngine();
    ASSERT_TRUE(engine_->setEngineNotificationSubscriber(&subscriber));

    // Raised from a foreign thread, so the name "engineMainQ" below shows that the events were
    // handed over.
    std::thread raiser([&] {
        std::string text = R"({"list":[]})";
        engine_->onEngineAudioDevicesRefreshed(text.c_str());
        // The caller's buffer changes right after the call, so a relay that kept only the pointer
        // could deliver the wrong text.
        text.assign("overwritten after the call");
        engine_->onEngineAudioDeviceEvent(nullptr);
        engine_->onEngineGroupByGroupPcmPowerLevels("[]");
        // Started and stopped raised this way are not relayed: five calls, three events.
        engine_->onEngineStarted("{}");
        engine_->onEngineStopped("{}");
    });
    raiser.join();
    ASSERT_TRUE(waitFor([&] { return subscriber.events().size() >= 3; }));
    // Waiting for three events alone would miss a late fourth.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto events = subscriber.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "devicesRefreshed");
    EXPECT_EQ(events[0].text, R"({"list":[]})");
    EXPECT_EQ(events[1].name, "deviceEvent");
    // The null text raised above arrives as an empty string.
    EXPECT_EQ(events[1].text, "");
    EXPECT_EQ(events[2].name, "pcmPowerLevels");
    for (const auto& event : events) {
        EXPECT_EQ(event.thread, "engineMainQ");
    }

    // Events raised once the stop has begun are discarded.
    engine_->stop();
    engine_->onEngineAudioDeviceEvent("{}");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(subscriber.events().size(), 3u);
}

TEST_F(EngineEventsTest, EventsWithoutASubscriberAreDropped) {
    startEngine();
    engine_->onEngineAudioDeviceEvent("{}");
    RecordingEngineSubscriber subscriber;
    ASSERT_TRUE(engine_->setEngineNotificationSubscriber(&subscriber));
    // The text differs from the first event's, so front() tells which of the two arrived.
    engine_->onEngineAudioDeviceEvent("{\"n\":2}");
    ASSERT_TRUE(waitFor([&] { return !subscriber.events().empty(); }));
    EXPECT_EQ(subscriber.events().front().text, "{\"n\":2}");
    engine_->stop();
    // Checked again after the stop, to catch a second event delivered late.
    EXPECT_EQ(subscriber.events().size(), 1u);
}

}  // namespace
