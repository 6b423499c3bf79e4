// The record catalog docs/records.md is written from: it describes every
// record a key can hold, and each key as its schema reads it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/RecordCatalog.h"

namespace ConfigurationObjects {
namespace {

// Walks the sections in order and compares both names exactly, returning the first match. A record
// that has the name but not the key does not end the search. The result points into the caller's
// sections, so that vector must stay alive and unchanged while the pointer is used. Null means no
// match.
const KeyDescription* findKey(const std::vector<RecordSection>& sections, const std::string& record,
                              const std::string& key) {
    for (const RecordSection& section : sections) {
        for (const RecordDescription& described : section.records) {
            if (described.name != record) {
                continue;
            }
            for (const KeyDescription& candidate : described.keys) {
                if (candidate.key == key) {
                    return &candidate;
                }
            }
        }
    }
    return nullptr;
}

TEST(RecordCatalogTest, EveryRecordAKeyHoldsIsListedOnceUnderAName) {
    const std::vector<RecordSection> sections = recordCatalog();
    // Declared outside the section loop, so a record repeated in a different section is caught as
    // well as one repeated within its own.
    std::set<std::string> names;
    for (const RecordSection& section : sections) {
        EXPECT_FALSE(section.records.empty()) << section.title;
        for (const RecordDescription& record : section.records) {
            EXPECT_TRUE(names.insert(record.name).second) << record.name << " listed twice";
            EXPECT_FALSE(record.summary.empty()) << record.name;
            EXPECT_FALSE(record.keys.empty()) << record.name;
            for (const KeyDescription& key : record.keys) {
                if (key.record != nullptr) {
                    // A null record pointer marks a key that holds no record, so it must be ruled
                    // out before the dereference. An empty result from the lookup counts as not
                    // listed.
                    EXPECT_FALSE(recordNameOf(sections, *key.record).empty())
                        << record.name << "/" << key.key << " holds a record the catalog does not list";
                }
            }
        }
    }
}

TEST(RecordCatalogTest, KeysCarryTheirSchemaRules) {
    const std::vector<RecordSection> sections = recordCatalog();
    struct Case {
        const char* record;
        const char* key;
        const char* type;
        const char* defaultValue;
        KeyDescription::Reading reading;
        const char* limits;
    };
    // Defaults are compared as documentation text. An empty text default appears as two quote
    // characters, as for "address", while an empty string here means that no default is given, as
    // for the required "type" and the nested "txAudio".
    const Case cases[] = {
        {"Group", "type", "integer (enumeration)", "", KeyDescription::Reading::kRequired, ""},
        {"Group", "blobRtpPayloadType", "integer", "66", KeyDescription::Reading::kDefaulted, "0 to 65535"},
        {"Group", "specializerAffinities", "array of integer", "[]", KeyDescription::Reading::kDefaulted,
         "each 0 to 65535"},
        {"Group", "txAudio", "object", "", KeyDescription::Reading::kDefaulted, ""},
        {"TxAudio", "encoder", "integer (enumeration)", "21", KeyDescription::Reading::kDefaulted, ""},
        {"TxAudio", "framingMs", "integer", "60", KeyDescription::Reading::kDefaulted, "32-bit signed"},
        {"NetworkAddress", "address", "text", "\"\"", KeyDescription::Reading::kDefaulted, ""},
        {"GroupCreationDetail", "status", "integer", "", KeyDescription::Reading::kNotRead, "32-bit signed"},
    };
    for (const Case& c : cases) {
        // Adds the record and key to any failure message, since the checks below print only the
        // differing values.
        SCOPED_TRACE(std::string(c.record) + "/" + c.key);
        const KeyDescription* key = findKey(sections, c.record, c.key);
        // Ends the whole test on a null pointer, because the following lines dereference it. Later
        // cases then do not run.
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->type, c.type);
        EXPECT_EQ(key->defaultValue, c.defaultValue);
        EXPECT_EQ(key->reading, c.reading);
        EXPECT_EQ(key->limits, c.limits);
    }
    const KeyDescription* txAudio = findKey(sections, "Group", "txAudio");
    ASSERT_NE(txAudio, nullptr);
    ASSERT_NE(txAudio->record, nullptr);
    EXPECT_EQ(recordNameOf(sections, *txAudio->record), "TxAudio");
    const KeyDescription* veskapoints = findKey(sections, "Group", "veskapoints");
    ASSERT_NE(veskapoints, nullptr);
    EXPECT_EQ(veskapoints->writing, KeyDescription::Writing::kSometimes);
}

}  // namespace
}  // namespace ConfigurationObjects
