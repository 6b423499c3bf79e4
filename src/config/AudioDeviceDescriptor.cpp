/*
 * Maps audio device records to and from JSON and formats them for the log. One table of fields per
 * record drives reading, writing and the catalog description, so the three cannot drift apart. A
 * single device goes both ways, while the list is only written. The functions at the end are thin
 * entries into the tables, which stay private to this file.
 */
#include "config/AudioDeviceDescriptor.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using DescriptorList = ListOfAudioDeviceDescriptor;

// clang-format off
constexpr auto kAudioDeviceDescriptorSchema = recordSchema<AudioDeviceDescriptor>(
    optionalField("deviceId", &AudioDeviceDescriptor::deviceId, 0)
        .means("Assigned by the registry on registration, whatever the text held."),
    optionalField("samplingRate", &AudioDeviceDescriptor::samplingRate, 0)
        .means("A host-registered device gives 8000 or 16000."),
    optionalField("channels", &AudioDeviceDescriptor::channels, 0)
        .means("A host-registered device gives 1 or 2."),
    optionalField("direction", &AudioDeviceDescriptor::direction, adNone)
        .means("1 microphone (input), 2 speaker (output)."),
    optionalField("boostPercentage", &AudioDeviceDescriptor::boostPercentage, 0),
    optionalField("isAdad", &AudioDeviceDescriptor::isAdad, false)
        .means("An application-defined device: the host supplies its audio. Set by the engine on "
               "every host-registered device; only those can be unregistered."),
    ifPresentField("name", &AudioDeviceDescriptor::name),
    ifPresentField("manufacturer", &AudioDeviceDescriptor::manufacturer),
    ifPresentField("model", &AudioDeviceDescriptor::model),
    ifPresentField("hardwareId", &AudioDeviceDescriptor::hardwareId)
        .means("The platform's identifier of the device."),
    ifPresentField("serialNumber", &AudioDeviceDescriptor::serialNumber),
    ifPresentField("isDefault", &AudioDeviceDescriptor::isDefault)
        .means("The platform's default device of its direction."),
    ifPresentField("type", &AudioDeviceDescriptor::type)
        .means("Free text."),
    ifPresentField("extra", &AudioDeviceDescriptor::extra)
        .means("Free text."),
    optionalField("isPresent", &AudioDeviceDescriptor::isPresent, false));

// The list has no from_json, so its one field is declared as written but not read.
constexpr auto kListOfAudioDeviceDescriptorSchema = recordSchema<DescriptorList>(
    notReadField("list", &DescriptorList::list));
// clang-format on

}  // namespace

// Takes the values from the member initialisers in the class, so a new member needs its default
// there and no line here.
void AudioDeviceDescriptor::clear() {
    resetToConstructed(*this);
}

bool AudioDeviceDescriptor::deserialize(const char* text) {
    return deserializeAs<AudioDeviceDescriptor>(text);
}

// The arguments are matched to the format by position only, and isPresent comes before extra here,
// unlike in the class. A new member has to be added to both the format and the arguments by hand,
// since the field table is not used.
std::string AudioDeviceDescriptor::toString() const {
    char buffer[2048];
    const int length = std::snprintf(
        buffer, sizeof(buffer),
        "deviceId=%d, samplingRate=%d, channels=%d, direction=%d, boostPercentage=%d, isAdad=%d, name=%s, "
        "manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, isDefault=%d, type=%s, present=%d, extra=%s",
        deviceId, samplingRate, channels, static_cast<int>(direction), boostPercentage, isAdad ? 1 : 0, name.c_str(),
        manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(), isDefault ? 1 : 0, type.c_str(),
        isPresent ? 1 : 0, extra.c_str());
    // snprintf reports an encoding error as a negative number, which would turn into a huge size
    // in the cast below.
    if (length < 0) {
        return {};
    }
    // snprintf returns the length the whole text would have had, not what it stored. For a text of
    // 3000 bytes the minimum gives 2047, which leaves out the terminating zero; without it the
    // string would be built from bytes beyond the buffer.
    return std::string(buffer, std::min(static_cast<std::size_t>(length), sizeof(buffer) - 1));
}

std::string ListOfAudioDeviceDescriptor::serialize(int indent) const {
    return serializeAs<ListOfAudioDeviceDescriptor>(indent);
}

// nlohmann::json finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the record.
void from_json(const nlohmann::json& source, AudioDeviceDescriptor& record) {
    kAudioDeviceDescriptorSchema.read(source, record);
}
void to_json(nlohmann::json& target, const AudioDeviceDescriptor& record) {
    kAudioDeviceDescriptorSchema.write(target, record);
}

void to_json(nlohmann::json& target, const ListOfAudioDeviceDescriptor& record) {
    kListOfAudioDeviceDescriptorSchema.write(target, record);
}

// Adds the list and its element type as separate catalog entries, each from the same table that
// does the conversion.
void describeAudioDeviceDescriptorRecords(RecordCatalog& catalog) {
    kListOfAudioDeviceDescriptorSchema.describeTo(
        catalog, "ListOfAudioDeviceDescriptor",
        "The engine's audio devices (ondrixGetAudioDevices), in ascending order of \"deviceId\".");
    kAudioDeviceDescriptorSchema.describeTo(
        catalog, "AudioDeviceDescriptor",
        "One audio device: the text of ondrixAudioDeviceRegister, and an element of the device list.");
}

}  // namespace ConfigurationObjects
