// The record framework through small test records that use every member kind
// and every read and write rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/JsonText.h"
#include "config/RecordFields.h"
#include "config/RecordSchema.h"
#include "RecordTestSupport.h"

namespace {

using nlohmann::json;
using namespace ConfigurationObjects;

// The fixed underlying type lets a Color hold any 32-bit value, so unnamed numbers such as 999 and
// -1 can be stored and written back.
enum Color : std::int32_t { cRed = 0, cGreen = 1, cBlue = 2 };

// Reader defaults (10, 20) differ from the constructed values, so a test can
// tell that the reader ran.
class Point : public ConfigurationObjectBase {
public:
    std::int32_t x = 1;
    std::int32_t y = 2;
};

// A nested record with a required key between two optional ones.
class Part : public ConfigurationObjectBase {
public:
    // The constructed 0 differs from the reader defaults 7 and 3, so the values left after a
    // failed read show how far the reader got.
    std::int32_t count = 0;
    std::string name;
    std::int32_t size = 0;
};

// Documenting fills sample values and leaves the flag alone.
class Sampled : public ConfigurationObjectBase {
public:
    // Replaces the base behaviour without calling it, which is why isDocumenting() stays false for
    // this record.
    void initForDocumenting() override { value = 99; }
    std::int32_t value = 0;
};

// Has members of each kind the schema handles, grouped by the rule they are read with. Most tests
// fill one, read into it again and look at which values changed.
class Sample : public ConfigurationObjectBase {
public:
    // Puts members back to their constructed values. The documenting flag and the attached value
    // survive, as DocumentingMode and AttachedValue check.
    void clear() { resetToConstructed(*this); }
    // Returns false for text that does not parse, and the record then keeps its values. A valid
    // text that is not an object still succeeds, with every key treated as absent.
    bool deserialize(const char* text) { return deserializeAs<Sample>(text); }
    std::string serialize(int indent) const { return serializeAs<Sample>(indent); }
    std::string serializeWrapped(int indent) const { return serializeWrappedAs<Sample>("sample", indent); }

    // Optional members; their reader defaults differ from these values.
    bool flag = false;
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    float f = 0;
    double d = 0;
    Color color = cRed;
    std::string text;
    std::vector<std::string> names;
    std::vector<std::int16_t> shorts;
    // If-present members.
    std::string label = "label";
    std::vector<std::string> tags;
    std::vector<std::uint16_t> ids;
    Point point;
    Part part;
    // Sits right after the nested part in the schema, so its value shows whether the outer read
    // continued once the part had failed.
    std::int32_t afterPart = 0;
    std::vector<Part> parts;
    std::vector<Point> points;
    json extra;
    Point flagged;
    bool flaggedPresent = false;
    // Written, never read.
    std::int32_t status = 0;
    // Read, never written.
    std::string secret;
};

// Holds its required key at the top level, where a failure makes deserialize return false. In a
// nested Part the same failure leaves the outer read successful.
class Keyed : public ConfigurationObjectBase {
public:
    bool deserialize(const char* text) { return deserializeAs<Keyed>(text); }

    std::int32_t before = 0;
    std::string id;
    std::int32_t after = 0;
};

// clang-format off
constexpr auto kPointSchema = recordSchema<Point>(
    optionalField("x", &Point::x, 10),
    optionalField("y", &Point::y, 20));

// Fields are read in the order listed. With "name" missing, "count" has already been read and
// "size" is never reached, so moving a field changes what a failed read leaves behind.
constexpr auto kPartSchema = recordSchema<Part>(
    optionalField("count", &Part::count, 7),
    requiredField("name", &Part::name),
    optionalField("size", &Part::size, 3));

// The listed order is the read order, but not the order in the output: nlohmann's default object
// type sorts its keys. The two writtenWhen rules look at the record being written, so "flagged"
// and "_attached" can be missing from the output even though both are readable.
constexpr auto kSampleSchema = recordSchema<Sample>(
    optionalField("flag", &Sample::flag, true),
    optionalField("u8", &Sample::u8, 8),
    optionalField("i16", &Sample::i16, 16),
    optionalField("u16", &Sample::u16, 160),
    optionalField("i32", &Sample::i32, 42),
    optionalField("u32", &Sample::u32, 320),
    optionalField("i64", &Sample::i64, 64),
    optionalField("u64", &Sample::u64, 640),
    optionalField("f", &Sample::f, 1.5),
    optionalField("d", &Sample::d, 2.5),
    optionalField("color", &Sample::color, cBlue),
    optionalField("text", &Sample::text, "dflt"),
    optionalField("names", &Sample::names),
    optionalField("shorts", &Sample::shorts),
    ifPresentField("label", &Sample::label),
    ifPresentField("tags", &Sample::tags),
    ifPresentField("ids", &Sample::ids),
    ifPresentField("point", &Sample::point),
    ifPresentField("part", &Sample::part),
    optionalField("afterPart", &Sample::afterPart, 5),
    ifPresentField("parts", &Sample::parts),
    ifPresentField("points", &Sample::points),
    ifPresentField("extra", &Sample::extra),
    ifPresentWithFlagField("flagged", &Sample::flagged, &Sample::flaggedPresent)
        .writtenWhen([](const Sample& s) { return s.flaggedPresent || s.isDocumenting(); }),
    notReadField("status", &Sample::status),
    optionalField("secret", &Sample::secret).neverWritten(),
    ifPresentField("_attached", &Sample::attached)
        .writtenWhen([](const Sample& s) { return !s.attached.is_null(); }));

// One optional key on each side of the required one, so a failed read shows both what was done
// before the failure and what was skipped after it.
constexpr auto kKeyedSchema = recordSchema<Keyed>(
    optionalField("before", &Keyed::before, 1),
    requiredField("id", &Keyed::id),
    optionalField("after", &Keyed::after, 1));
// clang-format on

void from_json(const json& source, Point& record) {
    // nlohmann finds these conversion functions through argument-dependent lookup, so they must
    // stay in the same namespace as the record types. They also let a record convert straight to
    // json, as in SerializeCompactAndIndented.
    kPointSchema.read(source, record);
}
void to_json(json& target, const Point& record) {
    kPointSchema.write(target, record);
}
void from_json(const json& source, Part& record) {
    kPartSchema.read(source, record);
}
void to_json(json& target, const Part& record) {
    kPartSchema.write(target, record);
}
void from_json(const json& source, Sample& record) {
    kSampleSchema.read(source, record);
}
void to_json(json& target, const Sample& record) {
    kSampleSchema.write(target, record);
}
void from_json(const json& source, Keyed& record) {
    // Throws RequiredKeyMissing when "id" is absent or not a text. Deserialize turns that into a
    // false result, while a direct caller has to handle the exception.
    kKeyedSchema.read(source, record);
}

// Returns the json value itself and not its text, so tests can check number kinds and single keys
// without a parse in between.
json written(const Sample& record) {
    json value;
    to_json(value, record);
    return value;
}

// A Sample with a value in every member, read from text.
Sample filledSample() {
    // The fatal ASSERT macros return without a value, so they cannot be used in a function that
    // returns a Sample. A failure here is therefore reported and the calling test goes on.
    Sample s;
    EXPECT_TRUE(s.deserialize(R"({"flag":false,"u8":1,"i16":-2,"u16":3,"i32":-4,"u32":5,"i64":-6,"u64":7,
        "f":0.5,"d":8.25,"color":1,"text":"t","names":["n"],"shorts":[9],"label":"L","tags":["a","b"],"ids":[4],
        "point":{"x":3,"y":4},"part":{"name":"p"},"afterPart":6,"parts":[{"name":"q","count":2}],
        "points":[{"x":5}],"extra":{"k":[1,2]},"flagged":{"y":8},"secret":"s","_attached":{"z":true}})"));
    // The reader ignores "status", so the only way to give it a value is to set it directly.
    s.status = 11;
    return s;
}

using ConfigTesting::pythonCanonicalJson;

// Each case reads an object with a single key into a new record and compares that member as
// written. A refused input shows up as the reader default: the text "7" given to "i32" leaves 42,
// not the constructed 0.
TEST(RecordFramework, ConversionTable) {
    struct Case {
        const char* key;
        json input;
        json expected;  // the member as written after the read
    };
    // JSON text has no NaN, so this input can only be given as a json value, which is why the
    // cases call from_json and not deserialize.
    const double nan = std::nan("");
    const std::uint64_t u64Max = std::numeric_limits<std::uint64_t>::max();
    // Whole numbers keep their low bits: 65537 is 65536 + 1, so "i16" gets 1, and 32768 becomes
    // -32768. Floats are truncated first, so -1.5 becomes -1 and "u32" gets 4294967295. A float
    // such as 1e19 still fits in 64 unsigned bits, so "i64" wraps to 1e19 - 2^64 =
    // -8446744073709551616, while 1e30 fits in no 64-bit integer and saturates.
    const Case cases[] = {
        // bool: booleans only.
        {"flag", false, false},
        {"flag", 0, true},
        {"flag", "false", true},
        {"flag", nullptr, true},
        // Integers up to 32 bits: booleans and numbers; low bits; floats truncated.
        {"u8", 255, 255},
        {"u8", 256, 0},
        {"u8", -1, 255},
        {"u8", true, 1},
        {"u8", 2.9, 2},
        {"i16", 65537, 1},
        {"i16", 32768, -32768},
        {"i16", -2.9, -2},
        {"i16", 65537.9, 1},
        {"u16", -1, 65535},
        {"i32", true, 1},
        {"i32", false, 0},
        {"i32", 2.9, 2},
        {"i32", -2.9, -2},
        {"i32", 4294967295u, -1},
        {"i32", "7", 42},
        {"i32", nullptr, 42},
        {"i32", json::array({1}), 42},
        {"i32", json::object({{"v", 1}}), 42},
        {"u32", -1, 4294967295u},
        {"u32", 4294967296u, 0},
        {"u32", -1.5, 4294967295u},
        // Floats beyond the 64-bit range saturate; NaN gives 0.
        {"i32", 1e20, std::numeric_limits<std::int32_t>::max()},
        {"i32", -1e20, std::numeric_limits<std::int32_t>::min()},
        {"i32", 1e300, std::numeric_limits<std::int32_t>::max()},
        {"i32", nan, 0},
        {"u32", 1e20, 4294967295u},
        {"u32", -1e20, 0},
        {"u8", 1e30, 255},
        // 64-bit integers: numbers only.
        {"i64", -5, -5},
        {"i64", true, 64},
        {"i64", u64Max, -1},
        {"i64", 2.9, 2},
        {"i64", 1e19, -8446744073709551616},
        {"i64", 1e30, std::numeric_limits<std::int64_t>::max()},
        {"i64", -1e30, std::numeric_limits<std::int64_t>::min()},
        {"i64", nan, 0},
        {"u64", -1, u64Max},
        {"u64", u64Max, u64Max},
        {"u64", false, 640},
        {"u64", 1e30, u64Max},
        {"u64", -1e30, 0},
        // float: booleans and numbers, the nearest float.
        {"f", 0.1, 0.10000000149011612},
        {"f", true, 1.0},
        {"f", 3, 3.0},
        {"f", 1e300, static_cast<double>(FLT_MAX)},
        {"f", -1e300, -static_cast<double>(FLT_MAX)},
        {"f", "1", 1.5},
        // double: numbers only.
        {"d", 0.1, 0.1},
        {"d", 3, 3.0},
        {"d", u64Max, 18446744073709551616.0},
        {"d", false, 2.5},
        {"d", nullptr, 2.5},
        // Enumerations: numbers only, low 32 bits, named or not.
        {"color", 1, 1},
        {"color", 999, 999},
        {"color", 1.9, 1},
        {"color", 4294967297u, 1},
        {"color", -1, -1},
        {"color", true, 2},
        // Text: texts only, bytes as they are.
        {"text",
         "gr\xc3\xbc\xc3\x9f"
         "e",
         "gr\xc3\xbc\xc3\x9f"
         "e"},
        {"text", "", ""},
        {"text", 5, "dflt"},
        {"text", nullptr, "dflt"},
        // Arrays: every element must be accepted.
        {"names", json::array({"a", "b"}), json::array({"a", "b"})},
        {"names", json::array({"a", 1}), json::array()},
        {"names", json::array(), json::array()},
        {"names", json::object(), json::array()},
        {"shorts", json::array({1, true, 65537, 2.9, -1}), json::array({1, 1, 1, 2, -1})},
        {"shorts", json::array({1, "2"}), json::array()},
        {"shorts", json::array({nullptr}), json::array()},
    };
    for (const Case& c : cases) {
        Sample record;
        from_json(json::object({{c.key, c.input}}), record);
        // The json comparison works across number kinds, so 3 equals 3.0 here.
        // WriterKeepsValueKinds checks the kinds themselves.
        EXPECT_EQ(written(record)[c.key], c.expected) << c.key << " given " << c.input.dump();
    }
}

TEST(RecordFramework, WriterKeepsValueKinds) {
    // The values for "color" and "shorts" are positive, so a signed result for them comes from the
    // member's type and not from a minus sign.
    Sample record = filledSample();
    const json value = written(record);
    EXPECT_TRUE(value["flag"].is_boolean());
    for (const char* key : {"u8", "u16", "u32", "u64"}) {
        EXPECT_TRUE(value[key].is_number_unsigned()) << key;
    }
    for (const char* key : {"i16", "i32", "i64", "color"}) {
        // is_number_integer() is also true for unsigned values, so the second condition is what
        // establishes a signed kind.
        EXPECT_TRUE(value[key].is_number_integer() && !value[key].is_number_unsigned()) << key;
    }
    EXPECT_TRUE(value["f"].is_number_float());
    EXPECT_TRUE(value["d"].is_number_float());
    EXPECT_TRUE(value["ids"][0].is_number_unsigned());
    EXPECT_TRUE(value["shorts"][0].is_number_integer() && !value["shorts"][0].is_number_unsigned());
    // The source gave only "x" for this point. The 20 is the nested reader's default for "y", not
    // the constructed 2.
    EXPECT_EQ(value["points"], json::parse(R"([{"x":5,"y":20}])"));
}

TEST(RecordFramework, OptionalTakesDefaultWhereIfPresentKeepsValue) {
    // Covers a null, a value of the wrong type and a usable text; "absent" stands for a key that
    // is not there. The boolean result tells whether a value was taken from the source.
    const json source = json::parse(R"({"nullText":null,"number":5,"text":"new"})");
    std::string member = "old";
    EXPECT_FALSE(getIfPresent("nullText", member, source));
    EXPECT_FALSE(getIfPresent("number", member, source));
    EXPECT_FALSE(getIfPresent("absent", member, source));
    EXPECT_EQ(member, "old");
    EXPECT_TRUE(getIfPresent("text", member, source));
    EXPECT_EQ(member, "new");

    // A false result still changes the member here, because the default is stored. Callers cannot
    // take false to mean that nothing happened.
    EXPECT_FALSE(getOptional("nullText", member, source, "default"));
    EXPECT_EQ(member, "default");
    member = "old";
    EXPECT_FALSE(getOptional("absent", member, source, std::string("default")));
    EXPECT_EQ(member, "default");
    EXPECT_TRUE(getOptional("text", member, source, "default"));
    EXPECT_EQ(member, "new");

    // Through a reader that begins with clear(): an absent if-present key
    // leaves the clear value, an absent optional key the reader's default.
    Sample record = filledSample();
    from_json(json::object(), record);
    EXPECT_EQ(record.label, "label");
    EXPECT_TRUE(record.tags.empty());
    EXPECT_EQ(record.i32, 42);
    EXPECT_EQ(record.text, "dflt");
}

// Starting from a filled record shows that old values are dropped. The array holding {"i32":1} is
// not searched for keys, so "i32" still ends as 42.
TEST(RecordFramework, NotObjectSourceMeansEveryKeyAbsent) {
    for (const char* text : {"{}", "[]", "5", "null", "\"text\"", "[{\"i32\":1}]"}) {
        Sample record = filledSample();
        EXPECT_TRUE(record.deserialize(text)) << text;
        EXPECT_EQ(record.i32, 42) << text;
        EXPECT_EQ(record.label, "label") << text;
        // The constructed value is 1 and the nested reader's default is 10. Seeing 1 shows that an
        // absent "point" resets the member without running the nested reader.
        EXPECT_EQ(record.point.x, 1) << text;
        EXPECT_FALSE(record.flaggedPresent) << text;
    }
}

TEST(RecordFramework, KeysMatchExactlyAndTheLastDuplicateCounts) {
    Sample record;
    // "I32" differs in case and "i32 " has a trailing space, so neither matches and "i32" takes
    // its default 42. For the repeated "u32" the later value 2 wins.
    ASSERT_TRUE(record.deserialize(R"({"I32":5,"i32 ":6,"u32":1,"u32":2})"));
    EXPECT_EQ(record.i32, 42);
    EXPECT_EQ(record.u32, 2u);
}

TEST(RecordFramework, ArraysAreReplacedWholeOrNotAtAll) {
    const std::vector<std::string> before = {"x", "y"};
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {R"({"tags":["a",1]})", before}, {R"({"tags":{}})", before}, {R"({"tags":null})", before},
        {R"({"tags":"a"})", before},     {R"({"tags":[]})", {}},     {R"({"tags":["a","b","c"]})", {"a", "b", "c"}},
        {R"({"other":1})", before},
    };
    for (const Case& c : cases) {
        // Each case starts from a new copy, so an expected {"x","y"} means the array was left
        // alone. An empty array is a valid value and replaces it.
        std::vector<std::string> tags = before;
        getIfPresent("tags", tags, json::parse(c.text));
        EXPECT_EQ(tags, c.expected) << c.text;
    }

    // Record elements: an element missing its required key fails the whole
    // array; an element that is not an object reads as the reader's defaults.
    std::vector<Part> parts(1);
    parts[0].name = "kept";
    // The first element is valid on its own, yet "a" must not appear in the member: the second
    // element has no "name", so the old single part stays.
    EXPECT_FALSE(getIfPresent("parts", parts, json::parse(R"({"parts":[{"name":"a"},{"count":1}]})")));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "kept");

    std::vector<Point> points;
    // The elements 5 and null read as {10, 20} and {"x":3} as {3, 20}. All three count as
    // accepted, since Point has no required key.
    EXPECT_TRUE(getIfPresent("points", points, json::parse(R"({"points":[5,{"x":3},null]})")));
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].x, 10);
    EXPECT_EQ(points[0].y, 20);
    EXPECT_EQ(points[1].x, 3);
    EXPECT_EQ(points[2].y, 20);
}

TEST(RecordFramework, NestedRecords) {
    // Any value runs the nested reader: a non-object gives its reader's defaults.
    for (const char* text : {R"({"point":7})", R"({"point":null})", R"({"point":[]})", R"({"point":{}})"}) {
        Sample record;
        ASSERT_TRUE(record.deserialize(text)) << text;
        // A present key runs the nested reader whatever its value, so 10 replaces the constructed
        // 1. An absent key would have left 1.
        EXPECT_EQ(record.point.x, 10) << text;
        EXPECT_EQ(record.point.y, 20) << text;
    }

    // A failing required key stops the nested read where it stands; the outer
    // read goes on with its next member.
    Sample record;
    // The source gives a "size" of 9, but reading stops at the missing "name", so size keeps its
    // constructed 0. The outer read still succeeds, and "afterPart" gets 8 and not its default 5.
    ASSERT_TRUE(record.deserialize(R"({"part":{"count":4,"size":9},"afterPart":8})"));
    EXPECT_EQ(record.part.count, 4);
    EXPECT_EQ(record.part.name, "");
    EXPECT_EQ(record.part.size, 0);
    EXPECT_EQ(record.afterPart, 8);

    // Uses the same record again: the read starts from cleared members, so size now gets the
    // reader default 3 because the nested read runs to its end.
    ASSERT_TRUE(record.deserialize(R"({"part":{"count":4,"name":"n"}})"));
    EXPECT_EQ(record.part.name, "n");
    EXPECT_EQ(record.part.size, 3);
}

TEST(RecordFramework, PresenceFlag) {
    struct Case {
        const char* text;
        bool present;
        bool written;
    };
    const Case cases[] = {
        {R"({"flagged":{"x":4}})", true, true},
        {R"({"flagged":3})", true, true},
        {R"({})", false, false},
    };
    for (const Case& c : cases) {
        Sample record;
        // Starts the flag at the opposite of the expected result, so a reader that never touched
        // it would fail the case.
        record.flaggedPresent = !c.present;
        ASSERT_TRUE(record.deserialize(c.text));
        EXPECT_EQ(record.flaggedPresent, c.present) << c.text;
        EXPECT_EQ(written(record).contains("flagged"), c.written) << c.text;
    }

    // A nested failure clears the flag and keeps what the nested reader did.
    Part part;
    bool present = true;
    // "count" comes before "name" in the schema, so 6 is already stored when the missing name ends
    // the read.
    EXPECT_FALSE(getIfPresentWithFlag("p", part, present, json::parse(R"({"p":{"count":6}})")));
    EXPECT_FALSE(present);
    EXPECT_EQ(part.count, 6);
}

TEST(RecordFramework, RequiredKeys) {
    struct Case {
        const char* text;
        bool result;
        std::int32_t before;
        std::string id;
        std::int32_t after;
    };
    const Case cases[] = {
        {R"({"before":5,"id":"x","after":6})", true, 5, "x", 6},
        {R"({"before":5,"after":6})", false, 5, "", 0},
        {R"({"before":5,"id":7,"after":6})", false, 5, "", 0},
        {R"({"before":5,"id":null,"after":6})", false, 5, "", 0},
        {R"({"before":5,"ID":"x","after":6})", false, 5, "", 0},
        {R"([])", false, 1, "", 0},
        {R"(5)", false, 1, "", 0},
    };
    for (const Case& c : cases) {
        Keyed record;
        // The expected 0 after a failure shows that the record was cleared before the required key
        // was found missing. Unlike a parse error, this failure does not keep the old values.
        record.after = 99;
        EXPECT_EQ(record.deserialize(c.text), c.result) << c.text;
        EXPECT_EQ(record.before, c.before) << c.text;
        EXPECT_EQ(record.id, c.id) << c.text;
        EXPECT_EQ(record.after, c.after) << c.text;
    }

    // Called directly, a reader passes the failure on.
    Keyed record;
    // Deserialize is what turns the exception into false. Code that calls from_json or getRequired
    // itself must expect the throw, also when the source is not an object.
    EXPECT_THROW(from_json(json::object(), record), RequiredKeyMissing);
    std::string member;
    EXPECT_THROW(getRequired("id", member, json::array()), RequiredKeyMissing);
}

TEST(RecordFramework, FailedDeserializeLeavesRecordUntouched) {
    // One level over the limit of 128. In the second text the enclosing object counts as a level
    // too, so 1 + 128 arrays also makes 129.
    std::string deep(129, '[');
    deep += std::string(129, ']');
    const std::string deepInField = R"({"extra":)" + std::string(128, '[') + std::string(128, ']') + "}";
    // Every entry must be refused while parsing, before any member is cleared. They cover missing
    // or cut-off text, trailing content, comments, malformed UTF-8, non-standard syntax, a number
    // too large for a double and nesting that is too deep.
    const char* texts[] = {
        nullptr,
        "",
        "   ",
        "{",
        "[1,",
        "{} x",
        "{}{}",
        "/* note */ {}",
        "{\"i32\":1} // note",
        "{\"text\":\"\xff\"}",
        "{\"text\":\"\xc0\xaf\"}",
        "{\"text\":\"\xed\xa0\x80\"}",
        "{'i32':1}",
        "{\"i32\":01}",
        "{\"d\":1e400}",
        "{\"i32\":NaN}",
        deep.c_str(),
        deepInField.c_str(),
    };
    for (const char* text : texts) {
        Sample record = filledSample();
        record.documenting = true;
        const std::string before = record.serialize(-1);
        // Streaming a null char pointer is not allowed, so the null case is printed as a fixed
        // word.
        EXPECT_FALSE(record.deserialize(text)) << (text != nullptr ? text : "(null)");
        EXPECT_EQ(record.serialize(-1), before) << (text != nullptr ? text : "(null)");
        EXPECT_EQ(record.attached, json::parse(R"({"z":true})"));
        EXPECT_TRUE(record.documenting);
    }
}

TEST(RecordFramework, NestingLimit) {
    json value;
    const std::string atLimit = std::string(128, '[') + std::string(128, ']');
    // Exactly 128 levels pass. Objects count like arrays: 127 arrays around {} make 128 and pass,
    // 128 around {} make 129 and fail.
    EXPECT_TRUE(parseJsonText(atLimit, value));
    EXPECT_TRUE(parseJsonText(std::string(127, '[') + "{}" + std::string(127, ']'), value));
    EXPECT_FALSE(parseJsonText(std::string(128, '[') + "{}" + std::string(128, ']'), value));
    // Brackets and escaped quotes inside texts do not count.
    const std::string inText = "[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]";
    ASSERT_TRUE(parseJsonText(inText, value));
    // 200 square brackets, one unescaped quote and 200 braces give 401 characters. Counted as
    // nesting, the 400 brackets would be far over the limit.
    EXPECT_EQ(value[0].get<std::string>().size(), 401u);
}

TEST(RecordFramework, SerializeCompactAndIndented) {
    Point point;
    point.x = -3;
    nlohmann::json value = point;
    // A negative indent gives compact text, whatever its size. Zero still breaks lines but adds no
    // leading spaces. "y" is 2, the constructed value, because no reader ran.
    EXPECT_EQ(dumpJsonText(value, -1), R"({"x":-3,"y":2})");
    EXPECT_EQ(dumpJsonText(value, -7), R"({"x":-3,"y":2})");
    EXPECT_EQ(dumpJsonText(value, 0), "{\n\"x\": -3,\n\"y\": 2\n}");
    EXPECT_EQ(dumpJsonText(value, 2), "{\n  \"x\": -3,\n  \"y\": 2\n}");

    Sample record = filledSample();
    // The literal is split before the "e" because a hex escape takes in every following hex digit,
    // and "e" would otherwise become part of \x9f.
    record.text =
        "tab\t quote\" back\\ ctl\x01 del\x7f gr\xc3\xbc\xc3\x9f"
        "e \xe2\x9c\x93 \xf0\x9f\x98\x80";
    record.u64 = std::numeric_limits<std::uint64_t>::max();
    record.i64 = std::numeric_limits<std::int64_t>::min();
    // The nearest float to 0.1 is written with the digits of its double value,
    // 0.10000000149011612, and not as 0.1.
    record.f = 0.1f;
    record.d = 1e300;
    const std::string compact = record.serialize(-1);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_NE(compact.find("\"f\":0.10000000149011612"), std::string::npos);
    EXPECT_NE(compact.find("gr\xc3\xbc\xc3\x9f"
                           "e \xe2\x9c\x93 \xf0\x9f\x98\x80"),
              std::string::npos);
    EXPECT_EQ(compact.find("\"secret\""), std::string::npos);

    // Keys in ascending byte order, escapes and numbers as an independent JSON
    // implementation writes them.
    std::string oracle;
    // Without Python the test is reported as skipped at this point. The checks above have already
    // run, but the indented comparison at the end has not.
    if (!pythonCanonicalJson(compact, oracle)) {
        GTEST_SKIP() << "python3 not available";
    }
    EXPECT_EQ(compact, oracle);
    EXPECT_EQ(json::parse(record.serialize(4)), json::parse(compact));
}

TEST(RecordFramework, InvalidUtf8WritesEmptyObject) {
    // A byte that never occurs in UTF-8, a two-byte sequence cut short, an encoded surrogate and
    // an overlong encoding.
    for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        Sample record;
        record.text = bad;
        EXPECT_EQ(record.serialize(-1), "{}");
        EXPECT_EQ(record.serialize(2), "{}");
        // The wrapper is dropped as well: the result is a bare {} without the "sample" key, so a
        // caller looking for that key must allow for its absence.
        EXPECT_EQ(record.serializeWrapped(-1), "{}");
        // Makes the member valid again, so that the bad text inside the attached value is the only
        // cause of the second failure.
        record.text = "fine";
        record.attached = json::object({{"note", bad}});
        EXPECT_EQ(record.serialize(-1), "{}");
    }
}

TEST(RecordFramework, WrappedForm) {
    Sample record;
    const std::string plain = record.serialize(-1);
    EXPECT_EQ(record.serializeWrapped(-1), "{\"sample\":" + plain + "}");
    // The indent applies to the inner record only. The wrapper stays on the same line, and the
    // inner text is identical to the plain form.
    EXPECT_EQ(record.serializeWrapped(2), "{\"sample\":" + record.serialize(2) + "}");
    const json parsed = json::parse(record.serializeWrapped(-1));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed["sample"], json::parse(plain));
}

TEST(RecordFramework, DocumentingMode) {
    Sample record;
    EXPECT_FALSE(record.isDocumenting());
    EXPECT_FALSE(written(record).contains("flagged"));
    record.initForDocumenting();
    EXPECT_TRUE(record.isDocumenting());
    EXPECT_EQ(record.i32, 0);  // nothing else changes
    // The presence flag is still false here. The key is written because its writtenWhen rule also
    // accepts a documenting record.
    EXPECT_TRUE(written(record).contains("flagged"));

    Sample copy = record;
    EXPECT_TRUE(copy.isDocumenting());
    // The flag belongs to the base part, which clearing and reading leave alone, so a record stays
    // in documenting mode until the flag itself is changed.
    copy.clear();
    EXPECT_TRUE(copy.isDocumenting());
    ASSERT_TRUE(copy.deserialize("{}"));
    EXPECT_TRUE(copy.isDocumenting());

    Sampled sampled;
    sampled.initForDocumenting();
    EXPECT_FALSE(sampled.isDocumenting());
    EXPECT_EQ(sampled.value, 99);
}

TEST(RecordFramework, AttachedValue) {
    Sample record;
    EXPECT_FALSE(written(record).contains("_attached"));
    // The attached value may have any shape, and the nested null must come back as null and not be
    // dropped.
    ASSERT_TRUE(record.deserialize(R"({"_attached":{"b":[1,{"c":null}],"a":"x"}})"));
    EXPECT_EQ(written(record)["_attached"], json::parse(R"({"a":"x","b":[1,{"c":null}]})"));

    // Absent: kept (clear and the reader leave it alone). Null: replaces it.
    ASSERT_TRUE(record.deserialize(R"({"i32":1})"));
    EXPECT_EQ(record.attached["a"], "x");
    record.clear();
    EXPECT_EQ(record.attached["a"], "x");
    // Null is accepted as a value for this json member, so it overwrites the old object. The
    // writtenWhen rule then leaves the key out of the output.
    ASSERT_TRUE(record.deserialize(R"({"_attached":null})"));
    EXPECT_TRUE(record.attached.is_null());
    EXPECT_FALSE(written(record).contains("_attached"));
}

TEST(RecordFramework, CopyAndMove) {
    Sample source = filledSample();
    source.documenting = true;

    Sample copy = source;
    EXPECT_EQ(copy.serialize(-1), source.serialize(-1));
    EXPECT_TRUE(copy.documenting);
    // Changes the copy only after the two serialized texts were compared, since they would differ
    // from here on.
    copy.attached["z"] = false;  // deep copy
    EXPECT_EQ(source.attached["z"], true);

    // Texts and arrays move; scalars and the base part are copied.
    Sample moved(std::move(source));
    EXPECT_EQ(moved.text, "t");
    EXPECT_EQ(moved.tags.size(), 2u);
    EXPECT_EQ(moved.parts.size(), 1u);
    EXPECT_EQ(moved.attached["z"], true);
    EXPECT_TRUE(moved.documenting);
    EXPECT_TRUE(source.text.empty());
    EXPECT_TRUE(source.tags.empty());
    EXPECT_TRUE(source.parts.empty());
    EXPECT_EQ(source.i32, -4);
    EXPECT_EQ(source.attached["z"], true);
    EXPECT_TRUE(source.documenting);

    Sample assigned;
    // Move assignment must follow the same rules as move construction, so "moved" loses its label
    // but keeps its attached value.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.label, "L");
    EXPECT_EQ(assigned.attached["z"], true);
    EXPECT_TRUE(assigned.documenting);
    EXPECT_TRUE(moved.label.empty());
    EXPECT_EQ(moved.attached["z"], true);
}

TEST(RecordFramework, ReadAndWriteRulesRoundTrip) {
    const Sample record = filledSample();
    Sample again;
    ASSERT_TRUE(again.deserialize(record.serialize(-1).c_str()));
    // "status" is written but not read, "secret" read but not written.
    json expected = written(record);
    EXPECT_EQ(expected["status"], 11);
    // The second record never reads "status", so it keeps the constructed 0 where the first has
    // 11. This is the one difference expected between the two written forms.
    expected["status"] = 0;
    EXPECT_EQ(written(again), expected);
    // Written forms leave out "secret", so the comparison above cannot show it and the members are
    // checked directly. The second record finds no such key and gets the empty default.
    EXPECT_EQ(record.secret, "s");
    EXPECT_EQ(again.secret, "");
}

}  // namespace
