/*
 * Converts presence data between records and JSON: the descriptor a node announces, the small
 * records nested in it, and the separate settings that say how often to announce. Each record has
 * a schema that its from_json and to_json share, and the descriptor's schema reaches the nested
 * ones through their own conversions. Location, Connectivity and Power do not always write an
 * object: their to_json first tests whether enough is filled in and otherwise gives null. The
 * sample values for documentation must pass those same tests to show up.
 */
#include "config/PresenceDescriptor.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using GroupItem = PresenceDescriptorGroupItem;

// The comparison is exact, so only the marker itself counts as missing and any other number is a
// real value. The marker must not be NaN, which differs even from itself and would always count as
// given.
constexpr bool isGiven(double value) {
    return value != Location::kMissing;
}

// clang-format off
constexpr auto kPresenceSchema = recordSchema<Presence>(
    optionalField("format", &Presence::format, PresenceFormat{1}),
    optionalField("intervalSecs", &Presence::intervalSecs, 30)
        .means("Base interval between two sent descriptors, s; the group adds a second per full 50 "
               "nodes it knows and a random part below a second."),
    optionalField("listenOnly", &Presence::listenOnly, false)
        .means("Receive descriptors, never send one."),
    optionalField("minIntervalSecs", &Presence::minIntervalSecs, 5)
        .means("Least time between two sent descriptors, s."),
    optionalField("reduceImmediacy", &Presence::reduceImmediacy, false)
        .means("A change of the descriptor does not bring the next send forward."));

// These keys have no defaults of their own here, unlike the settings above.
constexpr auto kGroupItemSchema = recordSchema<GroupItem>(
    ifPresentField("groupId", &GroupItem::groupId),
    ifPresentField("alias", &GroupItem::alias),
    ifPresentField("status", &GroupItem::status));

// Written only by to_json below, once latitude and longitude are both given.
constexpr auto kLocationSchema = recordSchema<Location>(
    optionalField("ts", &Location::ts, 0u)
        .means("When the position was taken, s since 1970 UTC; 0: not given.")
        .writtenWhen([](const Location& l) { return l.ts != 0; }),
    requiredField("latitude", &Location::latitude),
    requiredField("longitude", &Location::longitude),
    optionalField("altitude", &Location::altitude, Location::kMissing)
        .writtenWhen([](const Location& l) { return isGiven(l.altitude); }),
    optionalField("direction", &Location::direction, Location::kMissing)
        .writtenWhen([](const Location& l) { return isGiven(l.direction); }),
    optionalField("speed", &Location::speed, Location::kMissing)
        .writtenWhen([](const Location& l) { return isGiven(l.speed); }));

// The default of 0 for "type" is also what to_json takes as not given: {"strength": 2} reads as
// type 0 and is then written as null.
constexpr auto kConnectivitySchema = recordSchema<Connectivity>(
    optionalField("type", &Connectivity::type, 0),
    optionalField("strength", &Connectivity::strength, 0),
    optionalField("rating", &Connectivity::rating, 0));

// All three defaults are 0, and to_json gives null if even one of them is left, so a partly filled
// object does not survive being read and written again.
constexpr auto kPowerSchema = recordSchema<Power>(
    optionalField("source", &Power::source, 0),
    optionalField("state", &Power::state, 0),
    optionalField("level", &Power::level, 0));

// The group sets some of these fields itself when sending, such as "ts" and "announceOnReceive",
// so values read from a host's text need not be the ones that go out.
constexpr auto kPresenceDescriptorSchema = recordSchema<PresenceDescriptor>(
    ifPresentField("self", &PresenceDescriptor::self)
        .means("Marks the node's own descriptor in what the engine reports to the host; written only "
               "when true. A descriptor sent on the network never has it.")
        .writtenWhen([](const PresenceDescriptor& d) { return d.self; }),
    ifPresentField("ts", &PresenceDescriptor::ts)
        .means("When the descriptor was sent, s since 1970 UTC; set by the group."),
    ifPresentField("nextUpdate", &PresenceDescriptor::nextUpdate)
        .means("When the sender's next descriptor is due, same unit; 0: not announced."),
    ifPresentField("identity", &PresenceDescriptor::identity),
    ifPresentField("comment", &PresenceDescriptor::comment),
    ifPresentField("disposition", &PresenceDescriptor::disposition)
        .means("Passed on unchanged."),
    ifPresentField("groupAliases", &PresenceDescriptor::groupAliases)
        .means("One element per group identifier."),
    ifPresentField("location", &PresenceDescriptor::location),
    ifPresentField("custom", &PresenceDescriptor::custom)
        .means("Application text passed on unchanged."),
    ifPresentField("announceOnReceive", &PresenceDescriptor::announceOnReceive)
        .means("Asks every receiver to answer with its own descriptor; the group sets it on its first "
               "send only."),
    ifPresentField("connectivity", &PresenceDescriptor::connectivity),
    ifPresentField("power", &PresenceDescriptor::power));
// clang-format on

}  // namespace

// The reset matters for status, which gets no sample value and would otherwise keep whatever it
// held.
void PresenceDescriptorGroupItem::initForDocumenting() {
    resetToConstructed(*this);
    groupId = "{123-456}";
    alias = "MYALIAS";
}

// Every field of the schema is set, so no reset is needed first. With latitude and longitude both
// given, and ts not 0, the sample is written with all six keys.
void Location::initForDocumenting() {
    ts = 123456;
    latitude = 123.456;
    longitude = 456.789;
    altitude = 123.0;
    direction = 1.0;
    speed = 1234.0;
}

// The type must not be 0 here, or to_json would write null in place of the sample.
void Connectivity::initForDocumenting() {
    type = 1;
    strength = 2;
    rating = 3;
}

void PresenceDescriptor::initForDocumenting() {
    // Starting from a cleared record keeps repeated calls from adding up: groupAliases ends with
    // exactly one element each time. It also settles nextUpdate, which gets no sample value below.
    clear();
    // The "self" key is written only when true, so the sample has to set it for the key to appear.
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

// An empty object still gives usable settings from the schema's defaults: format 1, a 30 s
// interval and a 5 s minimum.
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

// Latitude and longitude are required here although the descriptor around the location requires no
// key of its own.
void from_json(const nlohmann::json& source, Location& record) {
    kLocationSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Location& record) {
    // The schema puts no write condition on latitude and longitude, so this test is what keeps the
    // missing marker from going out as a coordinate. One missing coordinate drops the whole
    // position: with latitude 48.1 and no longitude the result is null, even if ts and altitude
    // are set.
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
    // Type alone decides: type 0 with strength 3 and rating 2 gives null, while type 1 with both
    // others 0 is written as an object.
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
    // Stricter than Connectivity: a single 0 is enough to drop the record. Source 1, state 2 and
    // level 0 gives null, so a level of 0 cannot be reported.
    if (record.source == 0 || record.state == 0 || record.level == 0) {
        target = nullptr;
        return;
    }
    kPowerSchema.write(target, record);
}

void from_json(const nlohmann::json& source, PresenceDescriptor& record) {
    kPresenceDescriptorSchema.read(source, record);
}
// The nested to_json functions above run from here, so their null results are decided per record
// and do not depend on the other members of the descriptor.
void to_json(nlohmann::json& target, const PresenceDescriptor& record) {
    kPresenceDescriptorSchema.write(target, record);
}

// The descriptor is described first, then records nested in it. Presence comes last because it is
// a group's setting and not part of a descriptor. A new nested record needs its own call here to
// get an entry.
void describePresenceDescriptorRecords(RecordCatalog& catalog) {
    kPresenceDescriptorSchema.describeTo(
        catalog, "PresenceDescriptor",
        "The descriptor of one node, as a presence group announces it and onGroupNodeDiscovered carries it. "
        "No key is required.");
    kPowerSchema.describeTo(catalog, "Power",
                            "The node's power supply; written only when all three values are not zero.");
    kConnectivitySchema.describeTo(catalog, "Connectivity",
                                   "The node's network connectivity; written only when \"type\" is not 0.");
    kLocationSchema.describeTo(
        catalog, "Location",
        "Where the node is; written only when both latitude and longitude are given. Reading requires "
        "\"latitude\" and \"longitude\" as numbers.");
    kGroupItemSchema.describeTo(catalog, "PresenceDescriptorGroupItem", "The node's alias and status in one group.");
    kPresenceSchema.describeTo(
        catalog, "Presence",
        "How often, and whether, a presence group sends this node's descriptor (group key \"presence\"). "
        "Without \"presence\" the format is 0; \"presence\": {} gives 1.");
}

}  // namespace ConfigurationObjects
