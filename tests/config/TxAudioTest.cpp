// An audio group's audio records: TxAudio, Audio, AudioGate and TxAudioUri.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "RecordRoundTrip.h"
#include "config/TxAudio.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::canonicalByPython;
using ConfigTesting::readRecord;
using ConfigTesting::writtenText;
using nlohmann::json;

// Key order and line breaks in these texts carry no weight. Expected texts pass through
// canonicalByPython before they are compared, and the written form has sorted keys and no spaces,
// as the literal in the TxAudioUri test shows.
constexpr char kConstructedTxAudio[] = R"({"enabled":true,"encoder":0,"encoderName":"","framingMs":60,
    "blockCount":0,"fdx":false,"noHdrExt":false,"maxTxSecs":0,"extensionSendInterval":10,"initialHeaderBurst":5,
    "trailingHeaderBurst":5,"startTxNotifications":5,"customRtpPayloadType":-1,"resetRtpOnTx":true,
    "enableSmoothing":true,"dtx":false,"smoothedHangTimeMs":0,"hdrExtType":0})";

constexpr char kPopulatedTxAudio[] = R"({"enabled":false,"encoder":52,"encoderName":"codec2 \u00e9","framingMs":20,
    "blockCount":3,"fdx":true,"noHdrExt":true,"maxTxSecs":-1,"extensionSendInterval":4,"initialHeaderBurst":1,
    "trailingHeaderBurst":2,"startTxNotifications":0,"customRtpPayloadType":96,"resetRtpOnTx":false,
    "enableSmoothing":false,"dtx":true,"smoothedHangTimeMs":250,"hdrExtType":2})";

constexpr char kConstructedAudio[] = R"({"enabled":true,"inputId":0,"inputHardwareId":"","inputGain":0,
    "outputId":0,"outputHardwareId":"","outputGain":0,"outputLevelLeft":100,"outputLevelRight":100,
    "outputMuted":false})";

// Differs from kConstructedAudio in each key. The right level is 0 against a default of 100, so a
// zero must not be mistaken for an absent value.
constexpr char kPopulatedAudio[] = R"({"enabled":false,"inputId":3,"inputHardwareId":"hw:1,0","inputGain":-6,
    "outputId":4,"outputHardwareId":"hw:0,0","outputGain":7,"outputLevelLeft":80,"outputLevelRight":0,
    "outputMuted":true})";

constexpr char kConstructedGate[] =
    R"({"enabled":false,"useVad":false,"hangMs":1500,"windowMin":25,"windowMax":125,"coefficient":1.75})";

// 4294967295 is 2^32 - 1, the largest 32-bit unsigned value, and would come out as -1 through a
// signed 32-bit field. The fractions -0.5 and 1.75 are exact in binary, so comparing their text
// involves no rounding.
constexpr char kPopulatedGate[] =
    R"({"enabled":true,"useVad":true,"hangMs":4294967295,"windowMin":0,"windowMax":7,"coefficient":-0.5})";

// Each record, constructed and read from texts that name no key of it, against
// the oracle; then a populated text read, written and read again.
template <class Record>
void expectDefaultsAndRoundTrip(const char* constructed, const char* readerDefaults, const char* populated) {
    EXPECT_EQ(writtenText(Record()), canonicalByPython(constructed));
    const std::string expectedDefaults = canonicalByPython(readerDefaults);
    for (const char* text : {"{}", "[]", "5", "null", "\"x\""}) {
        SCOPED_TRACE(text);
        // The target starts out populated. A reader that merely skipped absent keys would leave
        // old values such as encoder 52 in place and fail here, so reading has to put the defaults
        // back.
        const Record used = readRecord<Record>(populated);
        EXPECT_EQ(writtenText(readRecord(text, used)), expectedDefaults);
    }
    const std::string text = writtenText(readRecord<Record>(populated));
    EXPECT_EQ(text, canonicalByPython(populated));
    // Reading the record's own output and writing it again must change nothing, which shows that
    // the written form is one the reader fully accepts.
    EXPECT_EQ(writtenText(readRecord<Record>(text)), text);
    ConfigTesting::expectWrongKindsReadAsAbsent(readRecord<Record>(populated));
}

TEST(TxAudio, DefaultsAndRoundTrip) {
    // The reader's encoder default is Opus 8000; the constructed one is none.
    json readerDefaults = json::parse(kConstructedTxAudio);
    // Only this key separates the two sets of defaults: TxAudio() writes encoder 0, while reading
    // "{}" gives 21.
    readerDefaults["encoder"] = 21;
    // The string from dump() is a temporary that lives until the end of this statement, so its
    // c_str() pointer stays valid for the whole call.
    expectDefaultsAndRoundTrip<TxAudio>(kConstructedTxAudio, readerDefaults.dump().c_str(), kPopulatedTxAudio);
}

TEST(TxAudio, InternalEncoderIdTravelsWithTheRecordButNotInJson) {
    TxAudio audio = readRecord<TxAudio>(kPopulatedTxAudio);
    audio.internalEncoderId = 15;
    const TxAudio copy = audio;
    EXPECT_EQ(copy.internalEncoderId, 15);
    EXPECT_EQ(json::parse(writtenText(audio)).count("internalEncoderId"), 0u);
    // The record passed in holds 15 and the text names 9, yet the result is 0: the reader ignores
    // the key and also resets the field.
    EXPECT_EQ(readRecord(R"({"internalEncoderId":9})", audio).internalEncoderId, 0);

    audio.attached = json::array({1});
    // clear() returns to the constructed state, not the reader's, so encoder is 0 afterwards and
    // not 21. The attached value survives and does not appear in the written text.
    audio.clear();
    EXPECT_EQ(audio.internalEncoderId, 0);
    EXPECT_EQ(writtenText(audio), writtenText(TxAudio()));
    EXPECT_EQ(audio.attached, json::array({1}));
}

TEST(TxAudio, MemberConversions) {
    struct Case {
        const char* text;
        const char* key;
        json expected;
    };
    // Fractions are cut toward zero (5.9 gives 5, -2.9 gives -2) and numbers in strings are not
    // parsed. A boolean counts as 1 for framingMs but falls back to the default for encoder. An
    // unknown encoder such as 999 is kept, and key names are case-sensitive.
    const Case cases[] = {
        {R"({"encoder":"21"})", "encoder", 21},
        {R"({"encoder":true})", "encoder", 21},
        {R"({"encoder":999})", "encoder", 999},
        {R"({"encoder":5.9})", "encoder", 5},
        {R"({"encoder":null})", "encoder", 21},
        {R"({"hdrExtType":true})", "hdrExtType", 0},
        {R"({"framingMs":true})", "framingMs", 1},
        {R"({"framingMs":-2.9})", "framingMs", -2},
        {R"({"customRtpPayloadType":"96"})", "customRtpPayloadType", -1},
        {R"({"resetRtpOnTx":0})", "resetRtpOnTx", true},
        {R"({"encoderName":21})", "encoderName", ""},
        {R"({"ENCODER":5})", "encoder", 21},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::parse(writtenText(readRecord<TxAudio>(c.text))).at(c.key), c.expected) << c.text;
    }
}

TEST(Audio, DefaultsAndRoundTrip) {
    expectDefaultsAndRoundTrip<Audio>(kConstructedAudio, kConstructedAudio, kPopulatedAudio);
    EXPECT_EQ(readRecord<Audio>(R"({"outputGain":7})").outputGain, 7);
}

TEST(AudioGate, DefaultsAndRoundTrip) {
    expectDefaultsAndRoundTrip<AudioGate>(kConstructedGate, kConstructedGate, kPopulatedGate);
    EXPECT_EQ(readRecord<AudioGate>(R"({"coefficient":true})").coefficient, 1.75);
    // A negative number wraps around in the unsigned field: -1 becomes 2^32 - 1.
    EXPECT_EQ(readRecord<AudioGate>(R"({"hangMs":-1})").hangMs, 4294967295u);
    EXPECT_EQ(readRecord<AudioGate>(R"({"windowMax":2.5})").windowMax, 2u);
    EXPECT_EQ(readRecord<AudioGate>(R"({"coefficient":3})").coefficient, 3.0);
}

TEST(TxAudioUri, ReadsWritesAndIgnoresDocumenting) {
    expectDefaultsAndRoundTrip<TxAudioUri>(R"({"uri":"","repeatCount":0})", R"({"uri":"","repeatCount":0})",
                                           R"({"uri":"file:///tmp/a b.wav","repeatCount":-1})");
    TxAudioUri uri = readRecord<TxAudioUri>(R"({"uri":"FILE:///x.wav"})");
    EXPECT_EQ(uri.repeatCount, 0);
    uri.initForDocumenting();
    // Unlike the other records tested here, TxAudioUri never raises the flag, and the call leaves
    // its uri and repeatCount alone.
    EXPECT_FALSE(uri.isDocumenting());
    EXPECT_EQ(writtenText(uri), R"({"repeatCount":0,"uri":"FILE:///x.wav"})");
}

TEST(GroupAudioRecords, DocumentingSetsOnlyTheFlag) {
    TxAudio txAudio;
    Audio audio;
    AudioGate gate;
    txAudio.initForDocumenting();
    audio.initForDocumenting();
    gate.initForDocumenting();
    EXPECT_TRUE(txAudio.isDocumenting() && audio.isDocumenting() && gate.isDocumenting());
    // The flag is not part of the JSON, so a documenting record writes the same text as a fresh
    // one.
    EXPECT_EQ(writtenText(txAudio), writtenText(TxAudio()));
    EXPECT_EQ(writtenText(audio), writtenText(Audio()));
    EXPECT_EQ(writtenText(gate), writtenText(AudioGate()));
}

}  // namespace
