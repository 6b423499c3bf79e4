#include "config/PresenceDescriptor.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using GroupItem = PresenceDescriptorGroupItem;

constexpr bool isGiven(double value) {
    return value != Location::kMissing;
}

// clang-format off
constexpr auto kPresenceSchema = recordSchema<Presence>(
    optionalField("format", &Presence::format, PresenceFormat{1}),
    optionalField("intervalSecs", &Presence::intervalSecs, 30),
    optionalField("listenOnly", &Presence::listenOnly, false),
    optionalField("minIntervalSecs", &Presence::minIntervalSecs, 5),
    optionalField("reduceImmediacy", &Presence::reduceImmediacy, false));

constexpr auto kGroupItemSchema = recordSchema<GroupItem>(
    ifPresentField("groupId", &GroupItem::groupId),
    ifPresentField("alias", &GroupItem::alias),
    ifPresentField("status", &GroupItem::status));

// Written only by to_json below, once latitude and longitude are both given.
constexpr auto kLocationSchema = recordSchema<Location>(
    optionalField("ts", &Location::ts, 0u)
        .writtenWhen([](const Location& l) { return l.ts != 0; }),
    requiredField("latitude", &Location::latitude),
    requiredField("longitude", &Location::longitude),
    optionalField("altitude", &Location::altitude, Location::kMissing)
        .writtenWhen([](const Location& l) { return isGiven(l.altitude); }),
    optionalField("direction", &Location::direction, Location::kMissing)
        .writtenWhen([](const Location& l) { return isGiven(l.direction); }),
    optionalField("speed", &Location::speed, Location::kMissing)
        .writtenWhen([](const Location& l) { return isGiven(l.speed); }));

constexpr auto kConnectivitySchema = recordSchema<Connectivity>(
    optionalField("type", &Connectivity::type, 0),
    optionalField("strength", &Connectivity::strength, 0),
    optionalField("rating", &Connectivity::rating, 0));

constexpr auto kPowerSchema = recordSchema<Power>(
    optionalField("source", &Power::source, 0),
    optionalField("state", &Power::state, 0),
    optionalField("level", &Power::level, 0));

constexpr auto kPresenceDescriptorSchema = recordSchema<PresenceDescriptor>(
    ifPresentField("self", &PresenceDescriptor::self)
        .writtenWhen([](const PresenceDescriptor& d) { return d.self; }),
    ifPresentField("ts", &PresenceDescriptor::ts),
    ifPresentField("nextUpdate", &PresenceDescriptor::nextUpdate),
    ifPresentField("identity", &PresenceDescriptor::identity),
    ifPresentField("comment", &PresenceDescriptor::comment),
    ifPresentField("disposition", &PresenceDescriptor::disposition),
    ifPresentField("groupAliases", &PresenceDescriptor::groupAliases),
    ifPresentField("location", &PresenceDescriptor::location),
    ifPresentField("custom", &PresenceDescriptor::custom),
    ifPresentField("announceOnReceive", &PresenceDescriptor::announceOnReceive),
    ifPresentField("connectivity", &PresenceDescriptor::connectivity),
    ifPresentField("power", &PresenceDescriptor::power));
// clang-format on

}  // namespace

void PresenceDescriptorGroupItem::initForDocumenting() {
    resetToConstructed(*this);
    groupId = "{123-456}";
    alias = "MYALIAS";
}

void Location::initForDocumenting() {
    ts = 123456;
    latitude = 123.456;
    longitude = 456.789;
    altitude = 123.0;
    direction = 1.0;
    speed = 1234.0;
}

void Connectivity::initForDocumenting() {
    type = 1;
    strength = 2;
    rating = 3;
}

void PresenceDescriptor::initForDocumenting() {
    clear();
    self = true;
    ts = 123;
    identity.initForDocumenting();
    comment = "This is a comment";
    disposition = 123;
    groupAliases.emplace_back().initForDocumenting();
    location.initForDocumenting();
    custom = "{}";
    announceOnReceive = true;
    connectivity.initForDocumenting();
    power.initForDocumenting();
}

void PresenceDescriptor::clear() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, Presence& record) {
    kPresenceSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Presence& record) {
    kPresenceSchema.write(target, record);
}

void from_json(const nlohmann::json& source, PresenceDescriptorGroupItem& record) {
    kGroupItemSchema.read(source, record);
}
void to_json(nlohmann::json& target, const PresenceDescriptorGroupItem& record) {
    kGroupItemSchema.write(target, record);
}

void from_json(const nlohmann::json& source, Location& record) {
    kLocationSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Location& record) {
    if (!isGiven(record.latitude) || !isGiven(record.longitude)) {
        target = nullptr;
        return;
    }
    kLocationSchema.write(target, record);
}

void from_json(const nlohmann::json& source, Connectivity& record) {
    kConnectivitySchema.read(source, record);
}
void to_json(nlohmann::json& target, const Connectivity& record) {
    if (record.type == 0) {
        target = nullptr;
        return;
    }
    kConnectivitySchema.write(target, record);
}

void from_json(const nlohmann::json& source, Power& record) {
    kPowerSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Power& record) {
    if (record.source == 0 || record.state == 0 || record.level == 0) {
        target = nullptr;
        return;
    }
    kPowerSchema.write(target, record);
}

void from_json(const nlohmann::json& source, PresenceDescriptor& record) {
    kPresenceDescriptorSchema.read(source, record);
}
void to_json(nlohmann::json& target, const PresenceDescriptor& record) {
    kPresenceDescriptorSchema.write(target, record);
}

}  // namespace ConfigurationObjects
