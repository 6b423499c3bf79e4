// The audio sections of the policy: "audio" with its conditioning records and
// hardware registry, and "namedAudioDevices".
#include <gtest/gtest.h>

#include <cfloat>
#include <nlohmann/json.hpp>
#include <string>

#include "RecordRoundTrip.h"
#include "config/EnginePolicyAudio.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::canonicalByPython;
using ConfigTesting::readRecord;
using ConfigTesting::writtenText;
using nlohmann::json;

// The constructed section, keys in the reader's order.
constexpr char kDefaultAudio[] = R"({"enabled":true,"hardwareEnabled":true,"internalRate":16000,
    "internalChannels":2,"muteTxOnTx":false,"aec":{"enabled":false,"mode":0,"speakerTailMs":60,"cng":true},
    "vad":{"enabled":false,"mode":0},
    "android":{"api":0,"sharingMode":0,"performanceMode":12,"usage":2,"contentType":1,"inputPreset":7,
        "sessionId":-9999,"engineMode":0},
    "inputAgc":{"enabled":false,"minLevel":0,"maxLevel":255,"compressionGainDb":25,"enableLimiter":false,
        "targetLevelDb":3},
    "outputAgc":{"enabled":false,"minLevel":0,"maxLevel":255,"compressionGainDb":25,"enableLimiter":false,
        "targetLevelDb":3},
    "denoiseInput":false,"denoiseOutput":false,"denoiser":{"mix":1.0,"model":"","vadGate":0.0},
    "saveInputPcm":false,"saveOutputPcm":false,"registry":{"inputs":[],"outputs":[]}})";

// Every member away from its default; the floats are exact in single
// precision, so they are written as given.
constexpr char kPopulatedAudio[] = R"({"enabled":false,"hardwareEnabled":false,"internalRate":-48000,
    "internalChannels":1,"muteTxOnTx":true,"aec":{"enabled":true,"mode":4,"speakerTailMs":120,"cng":false},
    "vad":{"enabled":true,"mode":3},
    "android":{"api":1,"sharingMode":2,"performanceMode":3,"usage":4,"contentType":5,"inputPreset":6,
        "sessionId":7,"engineMode":8},
    "inputAgc":{"enabled":true,"minLevel":-1,"maxLevel":300,"compressionGainDb":9,"enableLimiter":true,
        "targetLevelDb":-2},
    "outputAgc":{"enabled":true,"minLevel":10,"maxLevel":20,"compressionGainDb":30,"enableLimiter":false,
        "targetLevelDb":40},
    "denoiseInput":true,"denoiseOutput":true,"denoiser":{"mix":0.25,"model":"/models/n\u00e4.rnn","vadGate":2.5},
    "saveInputPcm":true,"saveOutputPcm":true,
    "registry":{"inputs":[{"hardwareId":"hw:0","isDefault":true,"name":"Mic","manufacturer":"M","model":"X1",
        "serialNumber":"S1","type":"usb","extra":"e"},{"hardwareId":"","isDefault":false,"name":"","manufacturer":"",
        "model":"","serialNumber":"","type":"","extra":""}],
        "outputs":[{"hardwareId":"hw:1","isDefault":false,"name":"Spk","manufacturer":"N","model":"Y2",
        "serialNumber":"S2","type":"bt","extra":"{\"k\":1}"}]}})";

// These devices carry their identifier under "id", whereas the registry devices above use
// "hardwareId". The second output has every member set and the first is nearly empty, so both
// extremes pass through the round trip.
constexpr char kPopulatedNamedDevices[] = R"({"inputs":[{"name":"Headset","manufacturer":"A","model":"B","id":"hs-1",
    "serialNumber":"C","type":"radio","extra":"D","isDefault":true}],
    "outputs":[{"name":"","manufacturer":"","model":"","id":"o","serialNumber":"","type":"","extra":"",
    "isDefault":false},{"name":"P","manufacturer":"Q","model":"R","id":"o2","serialNumber":"S","type":"T",
    "extra":"U","isDefault":true}]})";

TEST(EnginePolicyAudio, DefaultSectionMatchesTheOracle) {
    const std::string expected = canonicalByPython(kDefaultAudio);
    EXPECT_EQ(writtenText(EnginePolicyAudio()), expected);
    // Every read below starts from this record, so the default text comes out only if the reader
    // resets all the written members, including the two device lists.
    const EnginePolicyAudio populated = readRecord<EnginePolicyAudio>(kPopulatedAudio);
    // Keys must match exactly: "Enabled" with a capital and "registry " with a trailing space are
    // ignored like any unknown key. A number, null, a string or an array in place of the section
    // also gives the defaults.
    for (const char* text : {"{}", "5", "null", "\"x\"", "[{}]", R"({"Enabled":false,"registry ":{}})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(writtenText(readRecord(text, populated)), expected);
    }
}

TEST(EnginePolicyAudio, PopulatedSectionRoundTrips) {
    const EnginePolicyAudio first = readRecord<EnginePolicyAudio>(kPopulatedAudio);
    const std::string text = writtenText(first);
    // The comparison covers the order of the list elements and the quotes inside the last device's
    // extra text, which have to be escaped again on writing.
    EXPECT_EQ(text, canonicalByPython(kPopulatedAudio));
    EXPECT_EQ(writtenText(readRecord<EnginePolicyAudio>(text)), text);

    EnginePolicyAudio cleared = first;
    // attached is not part of the policy text: the written forms below are equal although only one
    // record has it set. clear() must leave it alone, so clearing the settings does not drop what
    // the owner attached.
    cleared.attached = "kept";
    cleared.clear();
    EXPECT_EQ(writtenText(cleared), writtenText(EnginePolicyAudio()));
    EXPECT_EQ(cleared.attached, "kept");

    const EnginePolicyNamedAudioDevices named = readRecord<EnginePolicyNamedAudioDevices>(kPopulatedNamedDevices);
    const std::string namedText = writtenText(named);
    EXPECT_EQ(namedText, canonicalByPython(kPopulatedNamedDevices));
    EXPECT_EQ(writtenText(readRecord<EnginePolicyNamedAudioDevices>(namedText)), namedText);
    // A constructed record writes both lists as empty arrays, not as null and not by leaving out
    // the keys.
    EXPECT_EQ(writtenText(EnginePolicyNamedAudioDevices()), R"({"inputs":[],"outputs":[]})");
}

TEST(EnginePolicyAudio, MemberConversions) {
    struct Case {
        const char* text;
        const char* pointer;  // into the written section
        json expected;
    };
    // A boolean is refused for vad mode, which stays 0, but unknown numbers such as 7 are stored
    // as they are. sessionId 4294967295 is 2^32 - 1 and becomes -1 in a signed 32-bit member. The
    // two gain-control records are independent: setting one in the text leaves the other at its
    // defaults.
    const Case cases[] = {
        {R"({"vad":{"mode":true}})", "/vad/mode", 0},
        {R"({"vad":{"mode":7}})", "/vad/mode", 7},
        {R"({"vad":{"enabled":"true"}})", "/vad/enabled", false},
        {R"({"aec":{"mode":false,"cng":0}})", "/aec/cng", true},
        {R"({"aec":{"mode":2.7}})", "/aec/mode", 2},
        // Floats widen on writing; nothing clamps them.
        {R"({"denoiser":{"mix":0.3}})", "/denoiser/mix", static_cast<double>(0.3f)},
        {R"({"denoiser":{"mix":2}})", "/denoiser/mix", 2.0},
        {R"({"denoiser":{"mix":true}})", "/denoiser/mix", 1.0},
        {R"({"denoiser":{"mix":"0.5"}})", "/denoiser/mix", 1.0},
        {R"({"denoiser":{"vadGate":-1e300}})", "/denoiser/vadGate", static_cast<double>(-FLT_MAX)},
        {R"({"denoiser":{"model":5}})", "/denoiser/model", ""},
        {R"({"internalRate":-5})", "/internalRate", -5},
        {R"({"internalChannels":2.99})", "/internalChannels", 2},
        {R"({"hardwareEnabled":null})", "/hardwareEnabled", true},
        {R"({"inputAgc":{"maxLevel":300}})", "/inputAgc/maxLevel", 300},
        {R"({"inputAgc":{"enabled":true}})", "/outputAgc/enabled", false},
        {R"({"outputAgc":{"targetLevelDb":9}})", "/inputAgc/targetLevelDb", 3},
        {R"({"android":{"sessionId":4294967295}})", "/android/sessionId", -1},
        {R"({"android":{"usage":[]}})", "/android/usage", 2},
    };
    for (const Case& c : cases) {
        // Each text is read into a new record and its output parsed again, so a case has to state
        // only the one member it is about.
        const json written = json::parse(writtenText(readRecord<EnginePolicyAudio>(c.text)));
        EXPECT_EQ(written.at(json::json_pointer(c.pointer)), c.expected) << c.text;
    }
    // Checks the digits as written. 0.3 has no exact single-precision form; the nearest float,
    // widened to double, prints as 0.30000001192092896. The comparison in the table parses the
    // number again and would not show how it was spelled.
    EXPECT_NE(
        writtenText(readRecord<EnginePolicyAudio>(R"({"denoiser":{"mix":0.3}})")).find("\"mix\":0.30000001192092896"),
        std::string::npos);
}

TEST(EnginePolicyAudio, DeviceLists) {
    // A registry device with nothing set, keys in alphabetical order so that it can be compared
    // directly with the dumped lists below.
    const std::string none = R"({"extra":"","hardwareId":"","isDefault":false,"manufacturer":"","model":"","name":"",)"
                             R"("serialNumber":"","type":""})";
    struct Case {
        const char* text;
        std::string inputs;  // written lists after the read
        std::string outputs;
    };
    // An array keeps its length whatever it holds: [7,null,"x"] gives three default devices, since
    // an element that is not an object is read as an empty one. A list that is not an array, like
    // 5 or an object with key "0", gives no devices.
    const Case cases[] = {
        {R"({"registry":{"inputs":5,"outputs":[{"hardwareId":"a"}]}})", "[]",
         R"([{"extra":"","hardwareId":"a","isDefault":false,"manufacturer":"","model":"","name":"",)"
         R"("serialNumber":"","type":""}])"},
        {R"({"registry":{"inputs":[7,null,"x"]}})", "[" + none + "," + none + "," + none + "]", "[]"},
        {R"({"registry":{"inputs":[{"name":5,"isDefault":1,"hardwareId":null}]}})", "[" + none + "]", "[]"},
        {R"({"registry":{"outputs":{"0":{}}}})", "[]", "[]"},
        {R"({"registry":[]})", "[]", "[]"},
    };
    // It already has two inputs and one output, so a reader that appended to the lists instead of
    // replacing them would fail these cases.
    const EnginePolicyAudio populated = readRecord<EnginePolicyAudio>(kPopulatedAudio);
    for (const Case& c : cases) {
        // Only the registry is written and parsed here, which keeps the rest of the audio section
        // out of the comparison.
        const json written = json::parse(writtenText(readRecord(c.text, populated).registry));
        EXPECT_EQ(written["inputs"].dump(), c.inputs) << c.text;
        EXPECT_EQ(written["outputs"].dump(), c.outputs) << c.text;
    }

    // The same list rules for the named devices, again starting from a filled record. The name
    // given as an array reads as empty without spoiling id and isDefault beside it, and the object
    // under "outputs" empties the two previous outputs.
    const EnginePolicyNamedAudioDevices named =
        readRecord(R"({"inputs":[{"id":"x","isDefault":true,"name":["n"]},"y"],"outputs":{}})",
                   readRecord<EnginePolicyNamedAudioDevices>(kPopulatedNamedDevices));
    // Must stop the test on a wrong size, because the lines below index both elements directly.
    ASSERT_EQ(named.inputs.size(), 2u);
    EXPECT_EQ(named.inputs[0].id, "x");
    EXPECT_TRUE(named.inputs[0].isDefault);
    EXPECT_EQ(named.inputs[0].name, "");
    // The second element was the plain string "y"; it still takes a place in the list, as a device
    // with default values.
    EXPECT_EQ(writtenText(named.inputs[1]), writtenText(NamedAudioDevice()));
    EXPECT_TRUE(named.outputs.empty());
}

TEST(EnginePolicyAudio, WrongKindsReadAsAbsent) {
    ConfigTesting::expectWrongKindsReadAsAbsent(readRecord<EnginePolicyAudio>(kPopulatedAudio));
    ConfigTesting::expectWrongKindsReadAsAbsent(readRecord<EnginePolicyNamedAudioDevices>(kPopulatedNamedDevices));
}

TEST(AudioRegistryDevice, TextForm) {
    AudioRegistryDevice device;
    EXPECT_EQ(device.toString(),
              "hardwareId=, isDefault=0, name=, manufacturer=, model=, serialNumber=, type=, extra=");
    // The extra text contains "%d" and "%s" on purpose. It must appear unchanged in the text form,
    // so toString() may pass it on only as data and never as a format string.
    device = readRecord<AudioRegistryDevice>(
        R"({"hardwareId":"h","isDefault":true,"name":"n","manufacturer":"m","model":"o","serialNumber":"s",
            "type":"t","extra":"100%d %s"})");
    EXPECT_EQ(device.toString(),
              "hardwareId=h, isDefault=1, name=n, manufacturer=m, model=o, serialNumber=s, type=t, extra=100%d %s");

    // extra is printed last, so the cut at 2047 bytes falls within the 3000 characters and the
    // text must still end in 'x'.
    device.extra = std::string(3000, 'x');
    const std::string text = device.toString();
    EXPECT_EQ(text.size(), 2047u);
    EXPECT_EQ(text.substr(text.size() - 4), "xxxx");

    // The overlong extra must be gone too, which the comparison with a new record's written text
    // confirms.
    device.clear();
    EXPECT_EQ(writtenText(device), writtenText(AudioRegistryDevice()));
}

}  // namespace
