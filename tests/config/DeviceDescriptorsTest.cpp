// Audio and network device descriptors, network interface lists and external
// codec descriptors: readers, written texts and text forms.
#include <gtest/gtest.h>

#include <string>

#include "RecordTestSupport.h"
#include "config/AudioDeviceDescriptor.h"
#include "config/ExternalCodecDescriptor.h"
#include "config/NetworkDeviceDescriptor.h"
#include "config/NetworkInterfaceDevice.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::expectCanonicalJson;
using ConfigTesting::malformedTexts;

// A descriptor with a value in every member that no reader default has.
AudioDeviceDescriptor seededAudio() {
    // The seeds make leftovers visible. If deserialize() set only the members named in the text,
    // the 9 in samplingRate or the "old" in name would still show in toString() when a case
    // expects 0 or an empty name.
    AudioDeviceDescriptor d;
    d.deviceId = 9;
    d.samplingRate = 9;
    d.direction = adOutput;
    d.isAdad = true;
    d.name = "old";
    d.isDefault = true;
    d.isPresent = true;
    return d;
}

// Reading succeeds for a text that parses but is not an object: "[]" and "null" return true and
// give the same record as "{}". Failure is kept for texts that do not parse and for a null
// pointer, which the next test covers.
TEST(AudioDeviceDescriptor, Reader) {
    struct Case {
        const char* text;
        std::string expected;  // toString after the read
    };
    // The expected text comes from a newly constructed record, so the first three cases also pin
    // that the reader's defaults equal the constructed values for this type.
    const std::string fresh = AudioDeviceDescriptor().toString();
    // Fractions are cut off, not rounded: deviceId 7.9 reads as 7 and direction 2.5 as 2. A member
    // of the wrong kind falls back to its default instead of failing the read, and the key
    // "unknown" is ignored. The JSON key "isPresent" appears in the text form as "present".
    const Case cases[] = {
        {"{}", fresh},
        {"[]", fresh},
        {"null", fresh},
        // An enumeration takes no boolean; a 32-bit integer does.
        {R"({"direction":true,"channels":true})",
         "deviceId=0, samplingRate=0, channels=1, direction=0, boostPercentage=0, isAdad=0, name=, manufacturer=, "
         "model=, hardwareId=, serialNumber=, isDefault=0, type=, present=0, extra="},
        // A number is not a boolean; digits in a text are not a number.
        {R"({"isDefault":1,"isAdad":"true","samplingRate":"16000","deviceId":7.9,"direction":2.5})",
         "deviceId=7, samplingRate=0, channels=0, direction=2, boostPercentage=0, isAdad=0, name=, manufacturer=, "
         "model=, hardwareId=, serialNumber=, isDefault=0, type=, present=0, extra="},
        {R"({"deviceId":1,"samplingRate":16000,"channels":2,"direction":1,"boostPercentage":-20,"isAdad":true,
            "name":"Mic","manufacturer":"ACME","model":"M1","hardwareId":"hw:0","serialNumber":"S/N",
            "isDefault":true,"type":"usb","extra":"x=y","isPresent":true,"unknown":5})",
         "deviceId=1, samplingRate=16000, channels=2, direction=1, boostPercentage=-20, isAdad=1, name=Mic, "
         "manufacturer=ACME, model=M1, hardwareId=hw:0, serialNumber=S/N, isDefault=1, type=usb, present=1, "
         "extra=x=y"},
        {R"({"direction":4294967297,"name":null,"model":7})",
         []() {
             AudioDeviceDescriptor d;
             // 4294967297 is 2^32 + 1, so keeping its low 32 bits leaves 1, the direction expected
             // here. The null name and the numeric model in the same text read as empty, like
             // absent members.
             d.direction = static_cast<AudioDeviceDirection>(1);
             return d.toString();
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Seeded anew for each case, so a result cannot depend on what an earlier case left
        // behind.
        AudioDeviceDescriptor d = seededAudio();
        ASSERT_TRUE(d.deserialize(c.text));
        EXPECT_EQ(d.toString(), c.expected);
    }
}

TEST(AudioDeviceDescriptor, MalformedTextsLeaveRecordUntouched) {
    // The snapshot is of the seeded record, not a fresh one. A deserialize() that cleared its
    // members before finding the text malformed would therefore fail the comparison below.
    const std::string before = seededAudio().toString();
    // One record goes through all the malformed texts, so each rejected read must leave it as it
    // was for the next comparison to hold.
    AudioDeviceDescriptor d = seededAudio();
    EXPECT_FALSE(d.deserialize(nullptr));
    for (const auto& [name, text] : malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(d.deserialize(text.c_str()));
        EXPECT_EQ(d.toString(), before);
    }
}

// The expected text fixes the writer's rules: an indent of -1 gives one line without spaces, keys
// come in alphabetical order, and empty strings, zeros and false are written rather than left out.
TEST(AudioDeviceDescriptor, WrittenTextAndList) {
    ListOfAudioDeviceDescriptor devices;
    EXPECT_EQ(devices.serialize(-1), R"({"list":[]})");

    AudioDeviceDescriptor mic;
    ASSERT_TRUE(mic.deserialize(R"({"deviceId":3,"samplingRate":8000,"channels":1,"direction":1,
        "name":"Micr\u00f4","isPresent":true,"extra":"line\nbreak"})"));
    devices.list.push_back(mic);
    // A default-constructed second element shows that a list writes untouched records in full,
    // with the same keys as filled ones.
    devices.list.emplace_back();
    const std::string compact = devices.serialize(-1);
    EXPECT_EQ(compact,
              "{\"list\":[{\"boostPercentage\":0,\"channels\":1,\"deviceId\":3,\"direction\":1,"
              "\"extra\":\"line\\nbreak\",\"hardwareId\":\"\",\"isAdad\":false,\"isDefault\":false,"
              "\"isPresent\":true,\"manufacturer\":\"\",\"model\":\"\",\"name\":\"Micr\xc3\xb4\","
              "\"samplingRate\":8000,\"serialNumber\":\"\",\"type\":\"\"},"
              "{\"boostPercentage\":0,\"channels\":0,\"deviceId\":0,\"direction\":0,\"extra\":\"\","
              "\"hardwareId\":\"\",\"isAdad\":false,\"isDefault\":false,\"isPresent\":false,\"manufacturer\":\"\","
              "\"model\":\"\",\"name\":\"\",\"samplingRate\":0,\"serialNumber\":\"\",\"type\":\"\"}]}");
    expectCanonicalJson(compact);
}

TEST(DeviceDescriptors, TextFormsAreCutAt2047Bytes) {
    AudioDeviceDescriptor audio;
    // extra is the last member in the text form, so 3000 characters guarantee that the cut falls
    // inside it and that the text ends in 'e'.
    audio.extra = std::string(3000, 'e');
    const std::string audioText = audio.toString();
    // This has to stop the test on failure: with fewer than 12 characters, size() - 12 below would
    // wrap around and substr() would throw.
    ASSERT_EQ(audioText.size(), 2047u);
    EXPECT_EQ(audioText.substr(audioText.size() - 12), std::string(12, 'e'));

    NetworkDeviceDescriptor network;
    // The name alone is longer than the 2047-byte limit, so the cut falls inside it and the
    // members printed after it, extra included, do not appear at all.
    network.name = std::string(2100, 'n');
    network.extra = "never shown";
    const std::string networkText = network.toString();
    ASSERT_EQ(networkText.size(), 2047u);
    EXPECT_EQ(networkText.find("extra"), std::string::npos);
}

TEST(NetworkDeviceDescriptor, ReaderAndTextForm) {
    NetworkDeviceDescriptor d;
    EXPECT_EQ(d.toString(), "deviceId=0, name=, manufacturer=, model=, hardwareId=, serialNumber=, type=, extra=");
    ASSERT_TRUE(d.deserialize(R"({"deviceId":12,"name":"radio","manufacturer":"ACME","model":"R2",
        "hardwareId":"usb-1","serialNumber":"42","type":"mesh","extra":"e"})"));
    // This read fills every member, which gives the next one something to erase: a reader that
    // skipped the reset would still print "radio" and 12 there.
    EXPECT_EQ(d.toString(),
              "deviceId=12, name=radio, manufacturer=ACME, model=R2, hardwareId=usb-1, serialNumber=42, type=mesh, "
              "extra=e");

    // Every read starts from clear(); wrongly typed values keep the cleared ones.
    ASSERT_TRUE(d.deserialize(R"({"deviceId":"12","name":5,"model":null,"type":["x"]})"));
    EXPECT_EQ(d.toString(), NetworkDeviceDescriptor().toString());

    // The name is set by hand because the previous read left it empty; an empty name could not
    // show whether a failed read had cleared the record.
    d.name = "kept";
    EXPECT_FALSE(d.deserialize(nullptr));
    for (const auto& [name, text] : malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(d.deserialize(text.c_str()));
        EXPECT_EQ(d.name, "kept");
    }
}

TEST(NetworkInterfaceDevice, WrittenTexts) {
    ListOfNetworkInterfaceDevice interfaces;
    EXPECT_EQ(interfaces.serialize(-1), R"({"list":[]})");

    interfaces.list.emplace_back();  // as constructed: family -1
    NetworkInterfaceDevice sample;
    sample.initForDocumenting();
    EXPECT_FALSE(sample.isDocumenting());
    interfaces.list.push_back(sample);
    NetworkInterfaceDevice v6;
    v6.name = "eth0";
    v6.friendlyName = "eth0";
    v6.description = "Ethernet \xe2\x80\x94 uplink";
    v6.family = 23;
    v6.address = "fe80::1%eth0";
    v6.available = true;
    v6.supportsMulticast = true;
    v6.hardwareAddress = "02:42:AC:11:00:02";
    interfaces.list.push_back(v6);

    const std::string compact = interfaces.serialize(-1);
    EXPECT_EQ(compact,
              "{\"list\":["
              "{\"address\":\"\",\"available\":false,\"description\":\"\",\"family\":-1,\"friendlyName\":\"\","
              "\"hardwareAddress\":\"\",\"isLoopback\":false,\"name\":\"\",\"supportsMulticast\":false},"
              "{\"address\":\"127.0.0.1\",\"available\":true,\"description\":\"A wi-fi adapter\",\"family\":2,"
              "\"friendlyName\":\"Wi-Fi\",\"hardwareAddress\":\"DE:AD:BE:EF:01:02:03\",\"isLoopback\":true,"
              "\"name\":\"en0\",\"supportsMulticast\":false},"
              "{\"address\":\"fe80::1%eth0\",\"available\":true,\"description\":\"Ethernet \xe2\x80\x94 uplink\","
              "\"family\":23,\"friendlyName\":\"eth0\",\"hardwareAddress\":\"02:42:AC:11:00:02\","
              "\"isLoopback\":false,\"name\":\"eth0\",\"supportsMulticast\":true}]}");
    expectCanonicalJson(compact);

    // clear() has to bring family back to -1, the constructed value, and not to 0, so that a
    // cleared record is the same as a new one in this respect.
    v6.clear();
    EXPECT_EQ(v6.family, -1);
    EXPECT_TRUE(v6.address.empty());
    EXPECT_FALSE(v6.available);
}

// A constructed record has multiplier 0, but reading a text without that key gives -1. Code that
// tests for an unset multiplier must therefore know whether the record was constructed or read.
TEST(ExternalCodecDescriptor, ReaderDefaultsDifferFromConstruction) {
    ExternalCodecDescriptor constructed;
    EXPECT_EQ(constructed.rtpTsMultiplier, 0);

    struct Case {
        const char* text;
        int payloadType, rate, channels, multiplier;
    };
    // -1 is the value for an absent member and for one of the wrong kind, as with "96" in quotes
    // or a null rate. A boolean still counts as an integer, so channels true reads as 1, and 6.9
    // is cut to 6.
    const Case cases[] = {
        {"{}", -1, -1, -1, -1},
        {"[1,2]", -1, -1, -1, -1},
        {R"({"rtpPayloadType":96,"samplingRate":48000,"channels":2,"rtpTsMultiplier":48})", 96, 48000, 2, 48},
        {R"({"rtpPayloadType":"96","samplingRate":null,"channels":true,"rtpTsMultiplier":6.9})", -1, -1, 1, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExternalCodecDescriptor d;
        // A stale payload type of 5 must give way to -1 or to the value in the text, which shows
        // that absent keys are reset and not skipped.
        d.rtpPayloadType = 5;
        ASSERT_TRUE(d.deserialize(c.text));
        EXPECT_EQ(d.rtpPayloadType, c.payloadType);
        EXPECT_EQ(d.samplingRate, c.rate);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.rtpTsMultiplier, c.multiplier);
    }

    ExternalCodecDescriptor kept;
    // 100 is neither the reader's default of -1 nor a value from the table above, so finding it
    // after each failure means that the member was not written.
    kept.rtpPayloadType = 100;
    EXPECT_FALSE(kept.deserialize(nullptr));
    for (const auto& [name, text] : malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kept.deserialize(text.c_str()));
        EXPECT_EQ(kept.rtpPayloadType, 100);
    }
}

}  // namespace
