// The relay of group events: every IGroupNotifications method copies its
// arguments and posts a task named after itself to "engineMainQ"; the task
// applies the event's rule (the relay column of GroupEventList.h: the group
// still exists, a join or a transmission is reported once, a blob is meant
// for this node, an answer is delivered whatever became of its group) and
// calls the group subscriber's method of the same name.
#include <cstring>
#include <string>
#include <vector>

#include "config/Group.h"
#include "config/PresenceDescriptor.h"
#include "config/TransmissionRecords.h"
#include "engine/Engine.h"
#include "engine/EngineTag.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "foundation/Uuid.h"
#include "group/ArgumentLog.h"
#include "group/Group.h"

namespace {

// Null becomes the empty string, so the relays below hand the subscriber a valid pointer for every
// text: an event sent with a null extra arrives with "".
std::string textOf(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Copies the payload so that it outlives the sender's buffer. A null pointer gives an empty vector
// whatever the size says: null with size 5 is relayed as 0 bytes, and the range constructor is not
// reached with a null start.
std::vector<std::uint8_t> bytesOf(const std::uint8_t* bytes, std::uint64_t size) {
    if (bytes == nullptr || size == 0) {
        return {};
    }
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

// A delivered blob is for every node, or for this one.
bool blobIsForUs(const std::string& target, const std::uint8_t* ownNodeId) {
    std::uint8_t bytes[Utils::kUuidSize];
    // Three kinds of target mean every node: none at all, a text that is no UUID, and the null
    // UUID. The order matters, because isNullUuid reads the bytes that uuidFromString has just
    // filled in.
    if (target.empty() || !Utils::uuidFromString(target.c_str(), bytes) || Utils::isNullUuid(bytes)) {
        return true;
    }
    // Compares the parsed bytes and not the text. ownNodeId must point to at least kUuidSize
    // bytes.
    return std::memcmp(bytes, ownNodeId, sizeof(bytes)) == 0;
}

// "<event>: <group> -> nid='<node>' (self|remote)" for a descriptor that
// parses; nothing otherwise.
void logNodeEvent(const char* event, const std::string& groupId, const std::string& json) {
    // Tested first because the descriptor is parsed for nothing but this line; at a higher log
    // level the parse would be wasted on every node event.
    if (!isLoggable(ILogger::kDebug)) {
        return;
    }
    ConfigurationObjects::PresenceDescriptor descriptor;
    // A descriptor that does not parse costs just the log line. The caller relays the event all
    // the same, with the text as it came.
    if (descriptor.deserialize(json.c_str())) {
        LOGD(kEngineTag, "%s: %s -> nid='%s'%s", event, Utils::escapedForLog(groupId).c_str(),
             Utils::escapedForLog(descriptor.identity.nodeId).c_str(), descriptor.self ? " (self)" : " (remote)");
    }
}

}  // namespace

// The way to the main queue for every relay in this file. Without an executor the event is dropped
// without a log line and its body is destroyed unrun, so no body may be relied on to run.
void Engine::postGroupEvent(const char* taskName, UniqueFunction<void()> body) {
    if (TaskExecutor* executor = engineMainQ_.get(); executor != nullptr) {
        executor->submit(taskName, std::move(body));
    }
}

void Engine::relayIfGroupExists(const char* taskName, const char* id,
                                UniqueFunction<void(IGroupNotifications&, const std::string&)> deliver) {
    // The id is copied and deliver is moved into the task. The task thus owns the argument copies
    // that deliver captured, until the subscriber has been called with pointers into them.
    postGroupEvent(taskName, [this, groupId = textOf(id), deliver = std::move(deliver)]() mutable {
        // Both tests are made when the task runs. A group deleted, or a subscriber taken away,
        // after the event was sent means that nothing is delivered.
        if (getGroup(groupId) != nullptr && groupSubscriber_ != nullptr) {
            deliver(*groupSubscriber_, groupId);
        }
    });
}

// How a relay task copies the arguments of each shape after the id, and
// hands the copies on.
#define ONDRIX_RELAY_COPY_Id extra = textOf(extraJson)
#define ONDRIX_RELAY_PASS_Id extra.c_str()
// The COPY and PASS macros of a shape belong together: COPY makes captures named text, payload and
// extra from the method's parameters, and PASS reads them back under those names. A capture
// renamed or added in one has to follow in the other, in the parameter order of the subscriber's
// method.
#define ONDRIX_RELAY_COPY_IdJson text = textOf(json), extra = textOf(extraJson)
#define ONDRIX_RELAY_PASS_IdJson text.c_str(), extra.c_str()
// The count is a plain value and is captured under its own name; only what comes as a pointer
// needs a copying helper.
#define ONDRIX_RELAY_COPY_IdCount count, extra = textOf(extraJson)
#define ONDRIX_RELAY_PASS_IdCount count, extra.c_str()
#define ONDRIX_RELAY_COPY_IdVolume left, right, extra = textOf(extraJson)
#define ONDRIX_RELAY_PASS_IdVolume left, right, extra.c_str()
// The size is not captured. PASS takes payload.size() instead, so pointer and length come from the
// same vector and agree even where bytesOf returned an empty one.
#define ONDRIX_RELAY_COPY_IdJsonData text = textOf(json), payload = bytesOf(bytes, size), extra = textOf(extraJson)
#define ONDRIX_RELAY_PASS_IdJsonData text.c_str(), payload.data(), payload.size(), extra.c_str()
#define ONDRIX_RELAY_COPY_IdData payload = bytesOf(bytes, size), extra = textOf(extraJson)
#define ONDRIX_RELAY_PASS_IdData payload.data(), payload.size(), extra.c_str()

// One macro per relay rule of GroupEventList.h.
#define ONDRIX_RELAY_Lookup(event, shape)                                                                          \
    void Engine::event(const char* id, ONDRIX_GROUP_EVENT_PARAMS_##shape) {                                        \
        relayIfGroupExists(#event, id, [ONDRIX_RELAY_COPY_##shape](IGroupNotifications& s, const std::string& g) { \
            s.event(g.c_str(), ONDRIX_RELAY_PASS_##shape);                                                         \
        });                                                                                                        \
    }

// Differs from Lookup in what the log shows: a missing group is an error line and not silence. The
// group is tested ahead of the subscriber, so an unknown group is logged even when nobody listens.
#define ONDRIX_RELAY_LookupLogged(event, shape)                                                               \
    void Engine::event(const char* id, ONDRIX_GROUP_EVENT_PARAMS_##shape) {                                   \
        postGroupEvent(#event, [this, groupId = textOf(id), ONDRIX_RELAY_COPY_##shape] {                      \
            LOGD(kEngineTag, #event ": %s", Utils::escapedForLog(groupId).c_str());                           \
            if (getGroup(groupId) == nullptr) {                                                               \
                LOGE(kEngineTag, #event ": %s for an unknown group!", Utils::escapedForLog(groupId).c_str()); \
                return;                                                                                       \
            }                                                                                                 \
            if (groupSubscriber_ != nullptr) {                                                                \
                groupSubscriber_->event(groupId.c_str(), ONDRIX_RELAY_PASS_##shape);                          \
            }                                                                                                 \
        });                                                                                                   \
    }

// Needs a shape whose COPY macro makes a capture named text, since that is what logNodeEvent
// parses. The log line is written ahead of the group test, so a node event for a group that is
// gone still shows up in the log.
#define ONDRIX_RELAY_NodeLog(event, shape)                                               \
    void Engine::event(const char* id, ONDRIX_GROUP_EVENT_PARAMS_##shape) {              \
        postGroupEvent(#event, [this, groupId = textOf(id), ONDRIX_RELAY_COPY_##shape] { \
            logNodeEvent(#event, groupId, text);                                         \
            if (getGroup(groupId) != nullptr && groupSubscriber_ != nullptr) {           \
                groupSubscriber_->event(groupId.c_str(), ONDRIX_RELAY_PASS_##shape);     \
            }                                                                            \
        });                                                                              \
    }

// Logs on the sender's thread, before the post, and so needs a shape with a parameter named json.
// The level is tested first to spare the two formatted copies. The group is not looked up: the id
// goes to the subscriber as given.
#define ONDRIX_RELAY_Direct(event, shape)                                                            \
    void Engine::event(const char* id, ONDRIX_GROUP_EVENT_PARAMS_##shape) {                          \
        if (isLoggable(ILogger::kDebug)) {                                                           \
            LOGD(kEngineTag, "{%p} " #event " %s, '%s'", static_cast<void*>(this),                   \
                 Utils::escapedForLog(textOf(id)).c_str(), Utils::jsonForLog(textOf(json)).c_str()); \
        }                                                                                            \
        postGroupEvent(#event, [this, groupId = textOf(id), ONDRIX_RELAY_COPY_##shape] {             \
            if (groupSubscriber_ != nullptr) {                                                       \
                groupSubscriber_->event(groupId.c_str(), ONDRIX_RELAY_PASS_##shape);                 \
            }                                                                                        \
        });                                                                                          \
    }

// Tests the subscriber alone. A request may be answered after its group was deleted, and a lookup
// here would leave the host waiting for that answer.
#define ONDRIX_RELAY_Answer(event, shape)                                                \
    void Engine::event(const char* id, ONDRIX_GROUP_EVENT_PARAMS_##shape) {              \
        postGroupEvent(#event, [this, groupId = textOf(id), ONDRIX_RELAY_COPY_##shape] { \
            if (groupSubscriber_ != nullptr) {                                           \
                groupSubscriber_->event(groupId.c_str(), ONDRIX_RELAY_PASS_##shape);     \
            }                                                                            \
        });                                                                              \
    }

// Expands to nothing: an event with this rule gets no body from the list and needs a hand-written
// one below.
#define ONDRIX_RELAY_Custom(event, shape)

// The relay column picks the macro by token pasting: an entry with shape IdCount and relay Answer
// becomes ONDRIX_RELAY_Answer(event, IdCount), which in turn pastes the shape into
// ONDRIX_RELAY_COPY_IdCount. Further columns of the list are swallowed by the variadic part.
#define ONDRIX_RELAY(event, shape, relay, ...) ONDRIX_RELAY_##relay(event, shape)
// Defines one Engine method for each entry that is not Custom. A new event with a known shape and
// rule therefore needs an entry in the list and no code here.
ONDRIX_GROUP_EVENTS(ONDRIX_RELAY)

#undef ONDRIX_RELAY
#undef ONDRIX_RELAY_Lookup
#undef ONDRIX_RELAY_LookupLogged
#undef ONDRIX_RELAY_NodeLog
#undef ONDRIX_RELAY_Direct
#undef ONDRIX_RELAY_Answer
#undef ONDRIX_RELAY_Custom

// The custom rules.

void Engine::onGroupConnected(const char* id, const char* extraJson) {
    postGroupEvent("onGroupConnected", [this, groupId = textOf(id), extra = textOf(extraJson)] {
        Group* group = getGroup(groupId);
        if (group == nullptr || groupSubscriber_ == nullptr) {
            return;
        }
        // The host hears of the connection first; the presence refresh follows as tasks of its
        // own.
        groupSubscriber_->onGroupConnected(groupId.c_str(), extra.c_str());
        // A presence group that has just connected needs the state of the groups it describes, so
        // an update is requested for each one.
        if (group->isPresenceGroup()) {
            // Goes over every group, the connected one included: a presence group and two audio
            // groups give three tasks. updatePresenceForGroup merely posts, so the table is not
            // touched while it is being walked.
            for (const auto& [otherId, other] : groupsById_) {
                updatePresenceForGroup(otherId);
            }
        }
    });
}

// Turns a pair of opposite events into strict alternation by means of one flag in the group. With
// joinReported false, a first onGroupJoined sets it and is delivered, a second finds it set and is
// dropped, and onGroupLeft clears it and is delivered. The subscriber's method is a template
// argument, the flag a member pointer.
template <void (IGroupNotifications::*Deliver)(const char* id, const char* extraJson)>
void Engine::relayReportedOnce(const char* taskName, const char* id, const char* extraJson, bool Group::*flag,
                               bool reported) {
    postGroupEvent(taskName, [this, groupId = textOf(id), extra = textOf(extraJson), flag, reported] {
        Group* group = getGroup(groupId);
        // With no subscriber the flag stays as it is. The event was not reported to anyone, so a
        // later one of the same kind can still be.
        if (group == nullptr || groupSubscriber_ == nullptr || group->*flag == reported) {
            return;
        }
        // Set ahead of the call, so the group already shows the new state while the subscriber
        // runs.
        group->*flag = reported;
        (groupSubscriber_->*Deliver)(groupId.c_str(), extra.c_str());
    });
}

void Engine::onGroupJoined(const char* id, const char* extraJson) {
    relayReportedOnce<&IGroupNotifications::onGroupJoined>("onGroupJoined", id, extraJson, &Group::joinReported, true);
}

// leaveGroupStep clears the same flag when it reports the leave itself. An onGroupLeft that the
// group sends for that leave then finds it false and is dropped, and the host hears of it once.
void Engine::onGroupLeft(const char* id, const char* extraJson) {
    relayReportedOnce<&IGroupNotifications::onGroupLeft>("onGroupLeft", id, extraJson, &Group::joinReported, false);
}

void Engine::onGroupTxStarted(const char* id, const char* extraJson) {
    relayReportedOnce<&IGroupNotifications::onGroupTxStarted>("onGroupTxStarted", id, extraJson, &Group::txReported,
                                                              true);
}

// Shares txReported with onGroupTxStarted and with endGroupTx: an end without a reported start is
// dropped, and so is the second end after endGroupTx has reported one.
void Engine::onGroupTxEnded(const char* id, const char* extraJson) {
    relayReportedOnce<&IGroupNotifications::onGroupTxEnded>("onGroupTxEnded", id, extraJson, &Group::txReported,
                                                            false);
}

void Engine::onGroupAssetDiscovered(const char* id, const char* groupJson, const char* extraJson) {
    postGroupEvent("onGroupAssetDiscovered", [this, groupId = textOf(id), text = textOf(groupJson),
                                              extra = textOf(extraJson)] {
        discoveryLines_.write(ILogger::kDebug, kEngineTag, "onGroupAssetDiscovered: %s",
                              Utils::escapedForLog(groupId).c_str());
        ConfigurationObjects::Group configuration;
        // The parsed object is not used further: parsing here is a test, and the text itself goes
        // to the host and to doCreateGroup. It comes before any table is changed, so an asset with
        // an unreadable text leaves no entry behind.
        if (!configuration.deserialize(text.c_str())) {
            discoveryLines_.write(ILogger::kError, kEngineTag,
                                  "onGroupAssetDiscovered: %s - cannot deserialize the group json",
                                  Utils::escapedForLog(groupId).c_str());
            return;
        }
        // Held by a group (the host's, or one being made), or reported
        // already: the asset takes no one's place.
        if (getGroup(groupId) != nullptr || reportedAssets_.count(groupId) != 0) {
            discoveryLines_.write(ILogger::kWarning, kEngineTag,
                                  "onGroupAssetDiscovered: %s - the group is already known",
                                  Utils::escapedForLog(groupId).c_str());
            return;
        }
        // Recorded ahead of the limit and of the creation, because it stands for what the host was
        // told and not for a group that exists. onGroupAssetUndiscovered depends on it to report
        // the end of an asset that got no group.
        reportedAssets_.insert(groupId);
        if (groupSubscriber_ != nullptr) {
            groupSubscriber_->onGroupAssetDiscovered(groupId.c_str(), text.c_str(), extra.c_str());
        }
        // The limit is on groups, not on reports: the host has already heard of the asset at this
        // point. Such an asset is kept in groupLessAssets_, so that its repeats are not taken for
        // those of an unknown group.
        if (discoveredAssetGroups_.size() >= kMaxDiscoveredAssetGroups) {
            ++groupLessAssetCount_;
            // Bounded by the discovery's own asset table.
            groupLessAssets_.insert(groupId);
            discoveryLines_.write(ILogger::kWarning, kEngineTag,
                                  "onGroupAssetDiscovered: %s - %zu groups are made for discovered assets already: "
                                  "no group for this one (%llu assets without a group so far)",
                                  Utils::escapedForLog(groupId).c_str(), kMaxDiscoveredAssetGroups,
                                  static_cast<unsigned long long>(groupLessAssetCount_));
            return;
        }
        // Entered before the creation is posted. If the asset disappears in between,
        // onGroupAssetUndiscovered takes the entry out, which is the sign that the group is no
        // longer wanted.
        discoveredAssetGroups_.insert(groupId);
        ArgumentLog::logArg("void __cdecl Engine::createGroup(const char *)", "Group", text.c_str());
        // The group is made in a later task, so getGroup still finds nothing when this one ends. A
        // second discovery arriving in between is turned away by reportedAssets_ and does not
        // create the group twice.
        engineMainQ_->submit("createGroup",
                             [this, text] { doCreateGroup(text, GroupOrigin::kDiscoveredAsset); });
    });
}

void Engine::onGroupAssetRediscovered(const char* id, const char* groupJson, const char* extraJson) {
    postGroupEvent("onGroupAssetRediscovered", [this, groupId = textOf(id), text = textOf(groupJson),
                                                extra = textOf(extraJson)] {
        discoveryLines_.write(ILogger::kDebug, kEngineTag, "onGroupAssetRediscovered: %s",
                              Utils::escapedForLog(groupId).c_str());
        if (reportedAssets_.count(groupId) == 0 ||
            (getGroup(groupId) == nullptr && groupLessAssets_.count(groupId) == 0)) {
            // Every repeat of an asset whose group could not be made, or
            // whose id the host's own group holds.
            discoveryLines_.write(ILogger::kWarning, kEngineTag, "onGroupAssetRediscovered: %s for an unknown group!",
                                  Utils::escapedForLog(groupId).c_str());
            return;
        }
        // Reached in two cases: the asset was reported and a group of its id exists, or it was
        // reported and got no group because of the limit. A reported asset whose group failed to
        // be made is in neither.
        if (groupSubscriber_ != nullptr) {
            groupSubscriber_->onGroupAssetRediscovered(groupId.c_str(), text.c_str(), extra.c_str());
        }
    });
}

// All three tables are cleared of the id before the first return, so the asset can be discovered
// anew later. groupLessAssetCount_ is not lowered: it is a running total for the log, not the size
// of the table.
void Engine::onGroupAssetUndiscovered(const char* id, const char* groupJson, const char* extraJson) {
    postGroupEvent(
        "onGroupAssetUndiscovered", [this, groupId = textOf(id), text = textOf(groupJson), extra = textOf(extraJson)] {
            discoveryLines_.write(ILogger::kDebug, kEngineTag, "onGroupAssetUndiscovered: %s",
                                  Utils::escapedForLog(groupId).c_str());
            groupLessAssets_.erase(groupId);
            // A group still being made for the asset is not made any more.
            const bool madeForAsset = discoveredAssetGroups_.erase(groupId) != 0;
            // Whether its group was made, is still being made or failed, the
            // host heard of the asset and hears of its end.
            if (reportedAssets_.erase(groupId) == 0) {
                discoveryLines_.write(ILogger::kDebug, kEngineTag, "onGroupAssetUndiscovered: %s for an unknown group!",
                                      Utils::escapedForLog(groupId).c_str());
                return;
            }
            // The host is told before the group is deleted, so the group still exists during this
            // call.
            if (groupSubscriber_ != nullptr) {
                groupSubscriber_->onGroupAssetUndiscovered(groupId.c_str(), text.c_str(), extra.c_str());
            }
            // A host's group of the same id stays.
            if (madeForAsset) {
                // Called directly and not posted: no other task on this queue can come between the
                // report and the deletion.
                doDeleteGroup(groupId);
            }
        });
}

void Engine::onGroupBlobReceived(const char* id, const char* blobInfoJson, const std::uint8_t* bytes,
                                 std::uint64_t size, const char* extraJson) {
    postGroupEvent("onGroupBlobReceived", [this, groupId = textOf(id), info = textOf(blobInfoJson),
                                           payload = bytesOf(bytes, size), extra = textOf(extraJson)] {
        LOGD(kEngineTag, "onGroupBlobReceived: %s", Utils::escapedForLog(groupId).c_str());
        // The tests run from the group to the blob's record to its target. The first two failures
        // are logged; a blob for another node is dropped quietly, being normal traffic in a shared
        // group.
        if (getGroup(groupId) == nullptr) {
            LOGE(kEngineTag, "onGroupBlobReceived: %s for an unknown group!", Utils::escapedForLog(groupId).c_str());
            return;
        }
        // Parsed for its target alone. The subscriber receives the text as it came, including
        // fields that the record may not know.
        ConfigurationObjects::BlobInfo record;
        if (!record.deserialize(info.c_str())) {
            LOGW(kEngineTag, "onGroupBlobReceived: %s cannot deserialize blob info",
                 Utils::escapedForLog(groupId).c_str());
            return;
        }
        if (!blobIsForUs(record.target, nodeIdBytes_) || groupSubscriber_ == nullptr) {
            return;
        }
        // For a blob without bytes the size is 0 and the pointer may be null, as data() of an
        // empty vector may be.
        groupSubscriber_->onGroupBlobReceived(groupId.c_str(), info.c_str(), payload.data(), payload.size(),
                                              extra.c_str());
    });
}
