// Diagnostics records of a group: PacketCapturer, TransportImpairment and
// RangerPackets.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "RecordRoundTrip.h"
#include "config/DiagnosticsRecords.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::canonicalByPython;
using ConfigTesting::readRecord;
using ConfigTesting::writtenText;

// text is what the reader gets and written is the record expected back. The keys in written may
// stand in any order, because canonicalByPython() brings it into the writer's form before the
// comparison.
struct ReadCase {
    const char* text;
    const char* written;
};

// Every case read into a record that held `populated` first, so that no
// previous value may survive.
template <class Record, std::size_t N>
void expectReads(const char* populated, const ReadCase (&cases)[N]) {
    // Kept const and handed to each read as the starting record, so every case begins with the
    // same populated values.
    const Record used = readRecord<Record>(populated);
    // Confirms first that the populated text survives reading and writing. Without this, a member
    // the reader ignored would look properly reset in the cases below.
    EXPECT_EQ(writtenText(used), canonicalByPython(populated));
    for (const ReadCase& c : cases) {
        EXPECT_EQ(writtenText(readRecord(c.text, used)), canonicalByPython(c.written)) << c.text;
    }
    ConfigTesting::expectWrongKindsReadAsAbsent(used);
}

TEST(PacketCapturer, ReadsWithItsDefaults) {
    EXPECT_EQ(writtenText(PacketCapturer()), R"({"enabled":false,"filePrefix":"","maxMb":10})");
    // maxMb is unsigned with 32 bits, so -1 wraps to 2^32 - 1 = 4294967295 instead of being
    // refused. A boolean true counts as 1, while "20" in quotes is the wrong kind and gives the
    // default 10.
    const ReadCase cases[] = {
        {"{}", R"({"enabled":false,"maxMb":10,"filePrefix":""})"},
        {"[]", R"({"enabled":false,"maxMb":10,"filePrefix":""})"},
        {R"({"enabled":true})", R"({"enabled":true,"maxMb":10,"filePrefix":""})"},
        {R"({"maxMb":-1})", R"({"enabled":false,"maxMb":4294967295,"filePrefix":""})"},
        {R"({"maxMb":true})", R"({"enabled":false,"maxMb":1,"filePrefix":""})"},
        {R"({"maxMb":"20","filePrefix":3,"enabled":"yes"})", R"({"enabled":false,"maxMb":10,"filePrefix":""})"},
    };
    expectReads<PacketCapturer>(R"({"enabled":true,"maxMb":100,"filePrefix":"night-"})", cases);
}

TEST(TransportImpairment, ReadsWithItsDefaults) {
    EXPECT_EQ(writtenText(TransportImpairment()), R"({"errorPercentage":0,"jitterMs":0,"lossPercentage":0})");
    // Negative numbers pass through without a range check, so jitterMs stays -20. The fraction in
    // 2.5 is dropped, giving 2, and "50" in quotes reads as the default 0.
    const ReadCase cases[] = {
        {"{}", R"({"jitterMs":0,"lossPercentage":0,"errorPercentage":0})"},
        {R"({"lossPercentage":"50"})", R"({"jitterMs":0,"lossPercentage":0,"errorPercentage":0})"},
        {R"({"jitterMs":-20,"errorPercentage":2.5})", R"({"jitterMs":-20,"lossPercentage":0,"errorPercentage":2})"},
    };
    expectReads<TransportImpairment>(R"({"jitterMs":40,"lossPercentage":10,"errorPercentage":1})", cases);
}

TEST(RangerPackets, ReaderDefaultDiffersFromTheConstructedValue) {
    EXPECT_EQ(writtenText(RangerPackets()), R"({"count":5,"hangTimerSecs":-1})");
    // An absent hangTimerSecs reads as 11 although a constructed record holds -1. For count, an
    // explicit 0 is kept, while null counts as absent and gives 5.
    const ReadCase cases[] = {
        {"{}", R"({"hangTimerSecs":11,"count":5})"},
        {"null", R"({"hangTimerSecs":11,"count":5})"},
        {R"({"count":0})", R"({"hangTimerSecs":11,"count":0})"},
        {R"({"hangTimerSecs":true,"count":null})", R"({"hangTimerSecs":1,"count":5})"},
    };
    expectReads<RangerPackets>(R"({"hangTimerSecs":30,"count":2})", cases);
}

// The three types differ: the first two report documenting mode after initForDocumenting(),
// whereas RangerPackets neither reports it nor changes any written value.
TEST(DiagnosticsRecords, Documenting) {
    PacketCapturer capturer;
    TransportImpairment impairment;
    RangerPackets ranger;
    capturer.initForDocumenting();
    impairment.initForDocumenting();
    ranger.initForDocumenting();
    EXPECT_TRUE(capturer.isDocumenting());
    EXPECT_TRUE(impairment.isDocumenting());
    EXPECT_FALSE(ranger.isDocumenting());
    EXPECT_EQ(writtenText(ranger), writtenText(RangerPackets()));
}

}  // namespace
