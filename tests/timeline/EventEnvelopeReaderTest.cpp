// The streaming read of event texts (TimelineEvent::fromEnvelope, through
// EventEnvelope::read's own scanner) against the document read
// (TimelineEvent::fromJson, through parseJsonText and nlohmann's parser):
// the same verdict on every text, and the same plain members of every event
// both accept.
#include "timeline/EventEnvelopeReader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/JsonText.h"
#include "support/NestedJson.h"
#include "timeline/TimelineEvent.h"

namespace timelinetest {
namespace {

// Opening and closing of a text whose "jsonAttachment" nests `depth` arrays
// inside the event's two objects: a note of `depth` levels.
std::string nested(int depth) {
    // The id, type and started are valid, so the nesting alone decides the verdict. The deepest
    // array lies at level depth + 2: nested(1) has the outer object, the event object and one
    // array, three levels in all.
    return R"({"ondrixEvent":{"id":"a","type":3,"started":1,"jsonAttachment":)" + testsupport::nestedArrays(depth) +
           "}}";
}

// Compares a field that knows whether the text gave it. Presence is checked apart from the value,
// since a member that is absent and one given with the default value could otherwise look the
// same. The key goes into the message because every field fails on these same two lines.
template <typename T>
void expectSameField(const TimelineEventField<T>& streamed, const TimelineEventField<T>& built) {
    EXPECT_EQ(streamed.present, built.present) << streamed.key;
    EXPECT_EQ(streamed.value, built.value) << streamed.key;
}

TEST(EventEnvelopeReaderTest, TheStreamingReadGivesTheDocumentReadsVerdictAndMembers) {
    // The attachment holds decoys: its own "id", its own "type" of 9 and a nested "ondrixEvent"
    // with another id. Only the members at the event's own level count, so a scanner that matched
    // keys at any depth would differ here. The flags value 32769 is above the signed 16-bit
    // maximum of 32767, and the txId 4000000000 is above the signed 32-bit maximum of 2147483647.
    const std::string full =
        R"({"ondrixEvent":{"alias":"bravo","archived":true,"blobAttachment":"0A0B","direction":2,"ended":20,)"
        R"("groupId":"g","groupName":"Alpha","id":"{e}","inProgress":false,"jsonAttachment":{"id":"inner",)"
        R"("ondrixEvent":{"id":"deeper"},"type":9,"x":[0,1.5,-2,true,null,"s"]},"nodeId":"{n}","rxTxFlags":32769,)"
        R"("rxTxPriority":3,"rxTxSubchannelTag":9,"started":10,"thisNodeId":"{t}","txId":4000000000,"type":3,)"
        R"("uri":"file:///x/{e}.json"},"signature":{"cert":"PEM","sig":"AB"}})";
    // No verdict is stored with a text: the document read supplies the expected one, and the group
    // comments are only notes for the reader. For the numbers, the value counts and not the size
    // of the exponent: -0.00001e313 is -1e308 and finite, "0." with 400 zeros and then 1e330 is
    // 1e-71, while 2 with 308 zeros exceeds the largest double, about 1.8e308. Texts with a NUL
    // are joined from std::string parts, because a string built from a plain literal would end at
    // that NUL.
    const std::vector<std::string> texts = {
        // Accepted: what the engine writes, and its neighbours.
        full,
        R"({"ondrixEvent":{"id":"x","type":1,"started":5}})",
        R"(  {"ondrixEvent":{"id":"x","type":1,"started":5}}  )"
        "\n",
        R"({"signature":{},"ondrixEvent":{"started":5,"type":1,"id":"x","audio":{"ms":2.5,"samples":20}}})",
        R"({"ondrixEvent":{"id":"x\u0000y\ud83d\ude00","type":1.9,"started":18446744073709551615,"ended":-1}})",
        R"({"ondrixEvent":{"id":"x","type":70000,"started":5,"direction":-3.7,"rxTxFlags":1e300,"txId":-1}})",
        R"({"ondrixEvent":{"id":"x","type":-2,"started":5,"inProgress":1,"archived":"true","uri":7,"alias":null}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"groupId":["g"],"nodeId":{"n":1},"rxTxPriority":[]}})",
        // A key given twice counts with its last value, whatever came first.
        R"({"ondrixEvent":{"id":"a","id":"b","type":1,"started":5,"alias":"one","alias":"two"}})",
        R"({"ondrixEvent":{"id":"a","type":1,"started":5,"id":7}})",
        R"({"ondrixEvent":{"id":7,"type":1,"started":5,"id":"a"}})",
        R"({"ondrixEvent":{"id":"a","type":1,"started":5},"ondrixEvent":{"id":"b","type":3,"started":6}})",
        R"({"ondrixEvent":{"id":"a","type":1,"started":5},"ondrixEvent":[{"id":"b","type":3,"started":6}]})",
        R"({"ondrixEvent":"no","ondrixEvent":{"id":"b","type":3,"started":6}})",
        R"({"ondrixEvent":{"id":"a","type":1,"started":5},"ondrixEvent":null})",
        R"({"ondrixEvent":{"id":"a","type":1,"started":{"n":5},"started":5}})",
        // Refused: a required member missing or of another kind.
        R"({"ondrixEvent":{"type":1,"started":5}})",
        R"({"ondrixEvent":{"id":"x","started":5}})",
        R"({"ondrixEvent":{"id":"x","type":1}})",
        R"({"ondrixEvent":{"id":{},"type":1,"started":5}})",
        R"({"ondrixEvent":{"id":"x","type":"1","started":5}})",
        R"({"ondrixEvent":{"id":"x","type":true,"started":5}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":-5}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5.0}})",
        R"({"ondrixEvent":{"type":1,"started":5,"jsonAttachment":{"id":"only inside"}}})",
        R"({"ondrixEvent":{"type":1,"started":5},"signature":{"id":"only beside"}})",
        // Refused: no event object where the envelope has it.
        R"({"id":"x","type":1,"started":5})",
        R"({"wrapper":{"ondrixEvent":{"id":"x","type":1,"started":5}}})",
        R"([{"ondrixEvent":{"id":"x","type":1,"started":5}}])",
        R"({"ondrixEvent":[1,2]})",
        R"({"ondrixEvent":"x"})",
        R"({"ondrixEvent":null})",
        R"("ondrixEvent")",
        "42",
        "null",
        "{}",
        "[]",
        // Refused: not one JSON document by the project's rules.
        "",
        "   ",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5}} x)",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5}}{})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5}} // note)",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":1e400}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":01}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":"\ud800"}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":"\x"}})",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":"tab)") + "\t" + "inside\"}}",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":")") + "\xC3\x28" + "\"}}",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5}})") + std::string(1, '\0'),
        std::string(R"({"ondrixEvent":{"id":"x)") + std::string(1, '\0') + R"(","type":1,"started":5}})",
        // Where the text may begin and end: a byte order mark only first, a
        // NUL after the document ends it.
        "\xEF\xBB\xBF" R"({"ondrixEvent":{"id":"x","type":1,"started":5}})",
        " \xEF\xBB\xBF" R"({"ondrixEvent":{"id":"x","type":1,"started":5}})",
        "\xEF\xBB" R"({"ondrixEvent":{"id":"x","type":1,"started":5}})",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5}} )") + std::string(1, '\0') + "junk",
        std::string(1, '\0') + R"({"ondrixEvent":{"id":"x","type":1,"started":5}})",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5}})") + std::string(1, '\0') +
            std::string(200, '['),
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":5)") + std::string(1, '\0') + "}}",
        // Keys with escapes are what they stand for.
        R"({"\u006fndrixEvent":{"\u0069d":"x","type":1,"started":5}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"\u0069d":"y"}})",
        // Numbers near a double's limits: finite ones are read, infinite
        // ones refused, however they are written.
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":[1e308,1.7976931348623157e308,-1e-400,0e99999]}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":1.8e308}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":-0.00001e313}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":0.00001e312}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":0.)" + std::string(400, '0') + R"(1e330}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":1)" + std::string(308, '0') + "}}",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":-2)" + std::string(308, '0') + "}}",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":1e99999999999999999999999}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":1e-99999999999999999999999}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":[-0,-1.0E+2,-]}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":[1.e5]}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":[+1]}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":[1e]}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":[tru]}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"n":[nulll]}})",
        // Escapes and UTF-8: pairs of surrogates only, well-formed bytes
        // only.
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":"\ud800\udc00\u00E9\/\b\f\n\r\t"}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":"\ud800\u0041"}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":"\udc00"}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":"\u12"}})",
        R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":"\u12G4"}})",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":")") +
            "\x7F\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"}}",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":")") + "\xE0\x80\x80\"}}",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":")") + "\xED\xA0\x80\"}}",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":")") + "\xF4\x90\x80\x80\"}}",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":")") + "\xF5\x80\x80\x80\"}}",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":")") + "\xC1\xBF\"}}",
        std::string(R"({"ondrixEvent":{"id":"x","type":1,"started":5,"s":")") + "\xF0\x90\x80",
        // Nesting: the limit counts every level, the envelope's two objects
        // above the deepest note included.
        nested(EventEnvelope::kMaxNoteNestingDepth - 1),
        nested(EventEnvelope::kMaxNoteNestingDepth),
        nested(EventEnvelope::kMaxNoteNestingDepth + 1),
        nested(100000),
    };
    for (const std::string& text : texts) {
        // Clips the trace: the deepest nested text runs to more than 200000 characters.
        SCOPED_TRACE(text.size() < 300 ? text : text.substr(0, 300) + "...");
        nlohmann::json document;
        nlohmann::json envelope;
        // With no members asked for, only the verdict on the JSON text itself is compared. It is
        // wider than the event's: "42" or "[]" is a sound document here, yet is refused as an
        // event below. Both sides must work to the same nesting limit, or the texts around that
        // limit would disagree.
        EXPECT_EQ(EventEnvelope::read(text, {}, envelope),
                  ConfigurationObjects::parseJsonText(text, document, EventEnvelope::kMaxEventNestingDepth));

        // New objects for each text, so that no member left from an earlier text can hide one that
        // was not set.
        TimelineEvent built;
        TimelineEvent streamed;
        const bool accepted = built.fromJson(text);
        // Fatal, because comparing members means nothing once the verdicts differ. It ends the
        // whole test, so the texts after the first disagreement are not tried.
        ASSERT_EQ(streamed.fromEnvelope(text), accepted);
        // What a refused read leaves in the event is not compared.
        if (!accepted) {
            continue;
        }
        EXPECT_EQ(streamed.id, built.id);
        // Accepted texts give the type as 1.9, 70000 and -2, so both reads must also convert
        // fractions and out-of-range numbers alike.
        EXPECT_EQ(streamed.type, built.type);
        EXPECT_EQ(streamed.started, built.started);
        EXPECT_EQ(streamed.ended, built.ended);
        EXPECT_EQ(streamed.inProgress.load(), built.inProgress.load());
        EXPECT_EQ(streamed.archived, built.archived);
        EXPECT_EQ(streamed.uri, built.uri);
        // Some accepted texts give these members with the wrong kind, such as a null alias or an
        // array as groupId. Whether such a member counts as present is for the document read to
        // say; the streaming read must say the same.
        expectSameField(streamed.thisNodeId, built.thisNodeId);
        expectSameField(streamed.direction, built.direction);
        expectSameField(streamed.groupId, built.groupId);
        expectSameField(streamed.groupName, built.groupName);
        expectSameField(streamed.alias, built.alias);
        expectSameField(streamed.nodeId, built.nodeId);
        expectSameField(streamed.rxTxFlags, built.rxTxFlags);
        expectSameField(streamed.rxTxPriority, built.rxTxPriority);
        expectSameField(streamed.rxTxSubchannelTag, built.rxTxSubchannelTag);
        expectSameField(streamed.txId, built.txId);
        // Only the plain members: no payload, attachment or document.
        EXPECT_EQ(streamed.payloadType, TimelineEvent::kPayloadNone);
        // Checked against fixed results and not against the built event. The full text carries
        // both a "blobAttachment" and a "jsonAttachment", so empty results show that the streaming
        // read passes over them.
        EXPECT_TRUE(streamed.binaryAttachment().empty());
        EXPECT_EQ(streamed.metadata(), nullptr);
    }
}

// What the reduction keeps: the members asked for, at the event's own level,
// each with its last value, containers as empty ones; nothing of the rest.
TEST(EventEnvelopeReaderTest, TheReductionKeepsOnlyTheMembersAskedFor) {
    const std::string_view members[] = {"id", "n", "list"};
    // The expected text is the compact dump. nlohmann's default object sorts its keys, so "list"
    // comes before "n" whatever the order in the text or in the list of members.
    struct Case {
        const char* text;
        const char* reduced;
    };
    // In the first case [1,[2]] shrinks to [], and the "id" inside "obj" and the "n" inside
    // "signature" are left out, being at other levels. In the second the later event replaces the
    // earlier one whole: its id "a" is gone, not merged. An event that is no object becomes null,
    // an outer object without an event becomes {}, and any other outer value becomes null.
    const Case cases[] = {
        {R"({"ondrixEvent":{"id":"a","n":1,"list":[1,[2]],"other":"x","obj":{"id":"b"}},"signature":{"n":2}})",
         R"({"ondrixEvent":{"id":"a","list":[],"n":1}})"},
        {R"({"ondrixEvent":{"id":"a","n":1},"ondrixEvent":{"n":{"deep":true}}})", R"({"ondrixEvent":{"n":{}}})"},
        {R"({"ondrixEvent":{"id":"a"},"ondrixEvent":[1]})", R"({"ondrixEvent":null})"},
        {R"({"id":"a","n":1})", "{}"},
        {R"([{"ondrixEvent":{"id":"a"}}])", "null"},
        {R"("text")", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as a string so that a result of null or {} can only come from the read.
        nlohmann::json reduced = nlohmann::json("untouched");
        // True even where there is no event: the return value tells only whether the text is a
        // valid document, so callers must look at the reduced value as well.
        ASSERT_TRUE(EventEnvelope::read(c.text, members, reduced));
        EXPECT_EQ(reduced.dump(), c.reduced);
    }
    nlohmann::json untouched = nlohmann::json("untouched");
    // Only the last brace is missing, so the whole event with its id has been scanned before the
    // fault shows. The output must still hold its old value, which means that a result may be
    // handed over only once the text has been accepted to its end.
    EXPECT_FALSE(EventEnvelope::read(R"({"ondrixEvent":{"id":"a"})", members, untouched));
    EXPECT_EQ(untouched, nlohmann::json("untouched"));
}

}  // namespace
}  // namespace timelinetest
