// Generated missions: the same inputs give the same document (judged by jq),
// the draw order and seed follow the key material (judged by python3's
// hashlib), every group keeps the port, address and uniqueness rules and
// loads as a group record, groups that share a value lead to another attempt
// (capped), and bad inputs are refused with their lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/Group.h"
#include "crypto/KeyDerivation.h"
#include "discovery/MissionGenerator.h"
#include "foundation/RecordingLogger.h"
#include "support/FileContents.h"
#include "support/PythonOracle.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"
#include "support/TestPolicy.h"

namespace {

using testsupport::TestIdentity;

constexpr const char* kTag = "MissionGenerator";

// Runs a fresh generator for each call, so no state passes from one mission to the next. Calls
// that name no identity share the same test certificate and key, which matters because the key
// material depends on them as well as on the phrase. Host and name may be null.
std::string generate(const char* phrase, std::int32_t count, const char* host, const char* name,
                     const TestIdentity& identity = testsupport::testIdentity()) {
    return MissionGenerator().generate(phrase, count, host, name, identity.certificatePem.c_str(),
                                       identity.keyPem.c_str());
}

// What `jq <options> <filter>` prints for `document`; "jq failed" when it
// refuses the document or the filter.
std::string jq(const std::string& options, const std::string& filter, const std::string& document) {
    // The folder must outlive the jq run, since the command reads the document from a file inside
    // it.
    testsupport::ScopedTempDir folder;
    const std::string path = folder.file("mission.json");
    testsupport::writeFile(path, document);
    // The filter holds spaces, pipes and quotes, so it is quoted for the shell, as is the path.
    // The options go in as they are. Error output is dropped, and failure shows in the exit code.
    const testsupport::ShellResult result = testsupport::runShell(
        "jq " + options + " " + testsupport::shellQuote(filter) + " " + testsupport::shellQuote(path) + " 2>/dev/null");
    return result.exitCode == 0 ? result.output : "jq failed";
}

// The port of the group after one at `previous`, as the document must show
// it: one on, 13333 outside 7000..60000, then made odd (presence) or even.
int followingPort(int previous, bool presence) {
    // The mask keeps the sum in 16 bits: 65535 becomes 0, which is below the range and so turns
    // into 13333.
    int port = (previous + 1) & 0xffff;
    if (port < 7000 || port > 60000) {
        port = 13333;
    }
    // Parity is put right after the range check, so the result can pass the upper bound by one:
    // 59999 gives 60000, which is in range, and a presence group then moves on to 60001.
    return port % 2 == (presence ? 0 : 1) ? port + 1 : port;
}

TEST(MissionGenerator, SameInputsGiveTheSameMissionApartFromItsTimes) {
    ASSERT_FALSE(testsupport::testIdentity().certificatePem.empty());
    const std::string first = generate("alpha bravo", 5, "relay.example", "Exercise");
    const std::string second = generate("alpha bravo", 5, "relay.example", "Exercise");
    ASSERT_FALSE(first.empty());

    // The creation time and the run time differ between two runs, so both are removed before the
    // documents are compared.
    const std::string withoutTimes = "del(.meta.created, .generator.execMs)";
    EXPECT_EQ(jq("-S", withoutTimes, first), jq("-S", withoutTimes, second));
    // Two failed jq runs would also compare equal above, so this makes sure that the comparison
    // was between real documents.
    EXPECT_NE(jq("-S", withoutTimes, first), "jq failed");
    // The times are there: an ISO 8601 UTC text and a number of milliseconds.
    EXPECT_EQ(jq("-r", R"(.meta.created | test("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.000Z$"))", first),
              "true\n");
    EXPECT_EQ(jq("-r", ".generator.execMs | type == \"number\" and . >= 0", first), "true\n");
    // Every object is written with its keys in order, indented by 3 spaces.
    EXPECT_EQ(jq("-r", "[.. | objects | keys_unsorted == keys] | all", first), "true\n");
    // The 19 characters are the brace, the line break, three spaces, the quoted key and its colon.
    // They pin the indent and show that description comes first in key order.
    EXPECT_EQ(first.substr(0, 19), "{\n   \"description\":");

    // Another phrase or another certificate is another mission.
    const TestIdentity other = testsupport::makeTestIdentity();
    ASSERT_FALSE(other.certificatePem.empty());
    const nlohmann::json a = nlohmann::json::parse(first);
    // The first document changes one letter of the phrase and keeps the identity; the second keeps
    // the phrase and changes the identity. Either change alone must alter the pool hash, the
    // mission id and the first audio group's password.
    for (const std::string& text : {generate("alpha bravx", 5, "relay.example", "Exercise"),
                                    generate("alpha bravo", 5, "relay.example", "Exercise", other)}) {
        const nlohmann::json b = nlohmann::json::parse(text);
        EXPECT_NE(a["generator"]["fieldHash"], b["generator"]["fieldHash"]);
        EXPECT_NE(a["id"], b["id"]);
        EXPECT_NE(a["groups"][1]["cryptoPassword"], b["groups"][1]["cryptoPassword"]);
    }
}

// Rebuilds the first attempt's key material outside the generator, then reads the expected values
// from fixed offsets in it. Changing the order or the size of a draw moves the offsets after it
// and gives other missions for the same inputs.
TEST(MissionGenerator, ValuesAreDrawnInOrderFromTheKeyMaterial) {
    const TestIdentity& identity = testsupport::testIdentity();
    const std::string phrase = "key phrase";
    // The first attempt's seed: SHA-256 over the phrase and the attempt
    // number 1 as 8 little-endian bytes.
    const std::string seed = testsupport::runPython(
        "import hashlib, sys\n"
        "p = open(sys.argv[1], 'rb').read()\n"
        "print(hashlib.sha256(p + (1).to_bytes(8, 'little')).hexdigest().upper(), end='')\n",
        phrase);
    // SHA-256 gives 32 bytes, so 64 hex digits. The script prints no line break, which would
    // otherwise become part of the seed.
    ASSERT_EQ(seed.size(), 64u);
    std::vector<std::uint8_t> pool;
    // The seed goes in as its 64 upper-case hex characters, not as the 32 raw bytes of the hash.
    ASSERT_TRUE(generateKeyMaterial(seed.data(), seed.size(), MissionGenerator::kPoolSize, pool,
                                    identity.certificatePem.c_str(), identity.keyPem.c_str()));
    const std::string poolDigest = testsupport::runPython(
        "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest().upper(), end='')\n",
        std::string(pool.begin(), pool.end()));

    // Expected text for a run of pool bytes. Passwords are written in upper case and ids in lower
    // case, hence the flag. The buffer holds two digits and the closing null.
    const auto hex = [&](std::size_t from, std::size_t count, bool upper) {
        std::string text;
        char digits[3];
        for (std::size_t i = from; i < from + count; ++i) {
            std::snprintf(digits, sizeof(digits), upper ? "%02X" : "%02x", pool[i]);
            text += digits;
        }
        return text;
    };
    // An id uses 16 pool bytes, which make 32 hex digits split 8-4-4-4-12. The bytes are taken as
    // drawn, with no version or variant bits set.
    const auto guid = [&](std::size_t from) {
        const std::string h = hex(from, 16, false);
        return std::string("{")
            .append(h, 0, 8)
            .append("-")
            .append(h, 8, 4)
            .append("-")
            .append(h, 12, 4)
            .append("-")
            .append(h, 16, 4)
            .append("-")
            .append(h, 20)
            .append("}");
    };
    // A byte of 0 or 255 is replaced by its place counted from 1, so three zero bytes give 1.2.3.
    // Other bytes are used unchanged.
    const auto octet = [&](std::size_t index, int k) {
        const int byte = pool[index];
        return std::to_string(byte == 0 || byte == 255 ? k + 1 : byte);
    };

    // A count of 1 gives two groups, the presence group and one audio group, enough to see where
    // the second group's draws begin.
    const nlohmann::json mission = nlohmann::json::parse(generate(phrase.c_str(), 1, nullptr, nullptr));
    EXPECT_EQ(mission["generator"]["fieldHash"], poolDigest);
    // Port counter (2 bytes), mission id (16), then per group its id (16),
    // password (32) and address (3).
    EXPECT_EQ(mission["id"], guid(2));
    // Each group takes 16 + 32 + 3 = 51 bytes. The presence group starts at 18, after the counter
    // and the mission id, so its password is at 34 and its address at 66. The audio group starts
    // at 18 + 51 = 69.
    const nlohmann::json& presence = mission["groups"][0];
    EXPECT_EQ(presence["id"], guid(18));
    EXPECT_EQ(presence["cryptoPassword"], hex(34, 32, true));
    EXPECT_EQ(presence["rx"]["address"], "239." + octet(66, 0) + "." + octet(67, 1) + "." + octet(68, 2));
    // The starting counter is read low byte first. The presence group gets the port that follows
    // it, not the counter itself.
    EXPECT_EQ(presence["rx"]["port"], followingPort(pool[0] | (pool[1] << 8), true));
    const nlohmann::json& audio = mission["groups"][1];
    EXPECT_EQ(audio["id"], guid(69));
    EXPECT_EQ(audio["cryptoPassword"], hex(85, 32, true));
    EXPECT_EQ(audio["rx"]["address"], "239." + octet(117, 0) + "." + octet(118, 1) + "." + octet(119, 2));
}

// Uses 300 audio groups, so the rules are checked over a long run of draws and port steps. The
// presence group comes on top of the count, which makes 301.
TEST(MissionGenerator, GroupsKeepThePortAddressAndUniquenessRules) {
    const int count = 300;
    const std::string text = generate("rules", count, "relay.example", "Rules");
    ASSERT_FALSE(text.empty());
    const nlohmann::json mission = nlohmann::json::parse(text);
    const nlohmann::json& groups = mission["groups"];
    ASSERT_EQ(groups.size(), static_cast<std::size_t>(count + 1));

    const std::regex address(R"(239\.(\d+)\.(\d+)\.(\d+))");
    const std::regex guid(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\})");
    const std::regex password("[0-9A-F]{64}");
    // The mission's own id is put in first, so a group that repeated it would fail the same check
    // as two groups sharing an id.
    std::set<std::string> ids{mission["id"].get<std::string>()};
    std::set<std::string> passwords;
    std::set<std::string> addresses;
    std::set<int> ports;
    int previousPort = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json& group = groups[i];
        const bool presence = i == 0;
        EXPECT_EQ(group["type"], presence ? 2 : 1);
        EXPECT_EQ(group["name"], presence ? std::string("Mission Control") : "Group " + std::to_string(i));
        EXPECT_EQ(group["rx"], group["tx"]);
        const int port = group["rx"]["port"];
        EXPECT_EQ(port % 2, presence ? 1 : 0);
        if (!presence) {
            // The first port depends on the pool, so the chain is checked from the second group
            // on. Between audio groups the step is two: 13334 gives 13335, which is odd, and so
            // 13336.
            EXPECT_EQ(port, followingPort(previousPort, false));
        }
        previousPort = port;
        // The bound is 60001 and not 60000 because the parity step may add one after the range
        // check.
        EXPECT_TRUE(port >= 7000 && port <= 60001) << port;

        const std::string where = group["rx"]["address"];
        std::smatch octets;
        // Stops the test on a mismatch, because the loop below converts the captured octets to
        // numbers and has none to read without a match.
        ASSERT_TRUE(std::regex_match(where, octets, address)) << where;
        for (int k = 1; k <= 3; ++k) {
            const int octet = std::stoi(octets[k]);
            EXPECT_TRUE(octet >= 1 && octet <= 254) << where;
        }
        const std::string id = group["id"];
        const std::string secret = group["cryptoPassword"];
        EXPECT_TRUE(std::regex_match(id, guid)) << id;
        EXPECT_TRUE(std::regex_match(secret, password));
        // insert reports false in second when the value is already in the set, so each of these
        // four checks fails at the first repeat.
        EXPECT_TRUE(ids.insert(id).second) << id;
        EXPECT_TRUE(passwords.insert(secret).second);
        EXPECT_TRUE(addresses.insert(where).second) << where;
        EXPECT_TRUE(ports.insert(port).second) << port;

        // An application can load it as a group.
        ConfigurationObjects::Group loaded;
        // One group's JSON is loaded by itself, without the mission around it. The record is new
        // in each round, so no field can pass on a value left by the group before.
        ASSERT_TRUE(loaded.deserialize(group.dump().c_str()));
        EXPECT_EQ(loaded.id, id);
        EXPECT_EQ(loaded.rx.address, where);
        EXPECT_EQ(loaded.tx.port, port);
        EXPECT_EQ(loaded.cryptoPassword, secret);
        EXPECT_TRUE(loaded.blockAdvertising);
        ASSERT_EQ(loaded.veskapoints.size(), 1u);
        EXPECT_EQ(loaded.veskapoints[0].host.address, "relay.example");
        EXPECT_EQ(loaded.veskapoints[0].host.port, 7443);
        EXPECT_TRUE(loaded.veskapoints[0].verifyPeer);
        EXPECT_FALSE(loaded.veskapoints[0].allowSelfSignedCertificate);
        // The presence group carries no txAudio, so the audio and timeline values are checked for
        // audio groups alone.
        if (!presence) {
            EXPECT_EQ(static_cast<int>(loaded.txAudio.encoder), 25);
            EXPECT_EQ(loaded.txAudio.framingMs, 60);
            EXPECT_FALSE(loaded.txAudio.fdx);
            EXPECT_EQ(loaded.txAudio.maxTxSecs, 30);
            EXPECT_TRUE(loaded.timeline.enabled);
            EXPECT_EQ(loaded.timeline.maxAudioTimeMs, 60000);
        }
    }
}

TEST(MissionGenerator, PortAndAddressRulesAtTheirEdges) {
    // The counter is the previous port. For example, 6999 steps to 7000, which is in range but
    // even, so a presence group gets 7001. 6998 steps to 6999, which is below the range, so it
    // goes to 13333 and an audio group gets 13334.
    const struct {
        std::uint16_t counter;
        bool presence;
        std::uint16_t port;
    } ports[] = {
        {59999, true, 60001},   // the range is checked before the parity step
        {60001, false, 13334},  // 60002 is out of range, 13333 is odd
        {59998, false, 60000}, {6998, false, 13334},  {6999, true, 7001}, {65535, true, 13333},  // wraps to 0
        {13332, true, 13333},  {13333, false, 13334},
    };
    for (const auto& p : ports) {
        std::uint16_t counter = p.counter;
        EXPECT_EQ(nextMissionGroupPort(counter, p.presence), p.port) << p.counter;
        // The counter is changed by the call and ends as the returned port, parity step included,
        // so the next group counts on from the port really used.
        EXPECT_EQ(counter, p.port);
    }

    // Each byte is judged by itself: in 17, 255, 9 the middle one alone is replaced, by its place
    // 2. The values 1 and 254 are the ends of the allowed range and stay.
    const struct {
        std::uint8_t bytes[3];
        const char* address;
    } addresses[] = {
        {{17, 255, 9}, "239.17.2.9"},
        {{0, 0, 0}, "239.1.2.3"},
        {{255, 255, 255}, "239.1.2.3"},
        {{1, 254, 128}, "239.1.254.128"},
    };
    for (const auto& a : addresses) {
        EXPECT_EQ(missionGroupAddress(a.bytes), a.address);
    }
}

// A count of zero or below still gives a mission with its presence group. A null and an empty host
// both leave the relay entries out, and a null and an empty name both give the default name.
TEST(MissionGenerator, CountHostAndNameChooseTheDocumentsShape) {
    const struct {
        std::int32_t count;
        const char* host;
        const char* name;
        std::size_t groups;
        bool veskapoints;
        const char* expectedName;
    } cases[] = {
        {0, "relay.example", "Zero", 1, true, "Zero"},
        {-7, nullptr, nullptr, 1, false, "Sample Generated Mission"},
        {2, "", "", 3, false, "Sample Generated Mission"},
        // A name that is not UTF-8 is written with U+FFFD.
        {1, "10.1.2.3", "caf\xE9", 2, true, "caf\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        const std::string text = generate("shape", c.count, c.host, c.name);
        // Stops before the parse, because parsing an empty text would throw and hide which case
        // failed.
        ASSERT_FALSE(text.empty());
        const nlohmann::json mission = nlohmann::json::parse(text);
        EXPECT_EQ(mission["name"], c.expectedName);
        EXPECT_EQ(mission["description"], "Generated by the Ondrix Mission Generator");
        EXPECT_EQ(mission["meta"]["version"], 1);
        ASSERT_EQ(mission["groups"].size(), c.groups);
        EXPECT_EQ(mission["groups"][0]["name"], "Mission Control");
        EXPECT_FALSE(mission["groups"][0].contains("txAudio"));
        for (const nlohmann::json& group : mission["groups"]) {
            // The relay entries are on the presence group as well as the audio groups, or on none
            // of them.
            EXPECT_EQ(group.contains("veskapoints"), c.veskapoints);
        }
    }
}

// A generator whose key material comes from a script, one pool per attempt,
// recording the seed of each attempt.
class ScriptedGenerator : public MissionGenerator {
public:
    explicit ScriptedGenerator(std::function<std::vector<std::uint8_t>(std::size_t attempt)> pools)
        : pools_(std::move(pools)) {}

    std::vector<std::string> seeds;

protected:
    // The seed is stored before the script is asked, so the number passed on is the attempt
    // counted from 1. The certificate and key are ignored, and success is always reported, so
    // another attempt can come only from what the pool holds.
    bool makeKeyMaterial(const std::string& seed, const char*, const char*, std::vector<std::uint8_t>& out) override {
        seeds.push_back(seed);
        out = pools_(seeds.size());
        return true;
    }

private:
    std::function<std::vector<std::uint8_t>(std::size_t)> pools_;
};

// Repeatable noise: the standard fixes the output of mt19937 for a given seed, so a test sees the
// same pool on each run and platform. The cast keeps the low 8 bits of each number.
std::vector<std::uint8_t> noisePool(unsigned seed) {
    std::mt19937 noise(seed);
    std::vector<std::uint8_t> pool(MissionGenerator::kPoolSize);
    for (std::uint8_t& byte : pool) {
        byte = static_cast<std::uint8_t>(noise());
    }
    return pool;
}

// With one audio group, the presence group's address bytes are drawn at 66
// and the audio group's at 117: 0 and 1 in the first place both become 1.
std::vector<std::uint8_t> poolWithSharedAddress(unsigned seed) {
    std::vector<std::uint8_t> pool = noisePool(seed);
    const std::uint8_t presence[] = {0, 5, 6};
    const std::uint8_t audio[] = {1, 5, 6};
    std::copy(std::begin(presence), std::end(presence), pool.begin() + 66);
    std::copy(std::begin(audio), std::end(audio), pool.begin() + 117);
    return pool;
}

TEST(MissionGenerator, GroupsThatShareAValueStartAnotherAttempt) {
    const TestIdentity& identity = testsupport::testIdentity();
    // The first pool makes the groups clash and the second does not, so exactly two attempts are
    // expected.
    ScriptedGenerator retried([](std::size_t attempt) {
        return attempt == 1 ? poolWithSharedAddress(1) : noisePool(static_cast<unsigned>(attempt));
    });
    const std::string text =
        retried.generate("retry", 1, nullptr, nullptr, identity.certificatePem.c_str(), identity.keyPem.c_str());
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(retried.seeds.size(), 2u);
    // The attempt number is part of what is hashed into the seed. Without it a retry would draw
    // the same material and meet the same clash again.
    EXPECT_NE(retried.seeds[0], retried.seeds[1]);
    const nlohmann::json mission = nlohmann::json::parse(text);
    EXPECT_NE(mission["groups"][0]["rx"]["address"], mission["groups"][1]["rx"]["address"]);

    // Attempts are capped.
    testsupport::RecordingLogger log;
    // Each attempt gets different noise but the same clash, so the generator has to stop at its
    // cap. It then returns an empty text and logs an error naming the 16 attempts.
    ScriptedGenerator stuck([](std::size_t attempt) { return poolWithSharedAddress(static_cast<unsigned>(attempt)); });
    EXPECT_EQ(stuck.generate("retry", 1, nullptr, nullptr, identity.certificatePem.c_str(), identity.keyPem.c_str()),
              "");
    EXPECT_EQ(stuck.seeds.size(), MissionGenerator::kMaxAttempts);
    EXPECT_TRUE(log.has(ILogger::kError, kTag, "no mission with distinct groups after 16 attempts"));
}

// A refusal gives an empty text and an error line that names the reason. The table has one fault
// in each case, and the checks after it show that the limits themselves are still accepted.
TEST(MissionGenerator, BadInputsAreRefusedWithTheirLines) {
    const TestIdentity& identity = testsupport::testIdentity();
    const std::string& certificate = identity.certificatePem;
    const std::string& key = identity.keyPem;
    const std::string tooLong = "mission group count 1001 is above the limit of 1000";
    const std::string huge = "mission group count " + std::to_string(INT32_MAX) + " is above the limit of 1000";
    const std::string noPhrase = "mission generation needs a key phrase";
    const std::string noCertificate = "mission generation needs a certificate and its private key";
    const std::string noMaterial = "cannot make the mission's key material (certificate and key unusable)";
    // One byte above the cap, so 254 bytes for the host; the name below is made the same way with
    // 257. Together with the longest allowed texts at the end, this fixes the limits to the byte.
    const std::string longHost(MissionGenerator::kMaxRelayHostLength + 1, 'h');
    // 1 << 20 is 1048576, the length the expected line reports.
    const std::string hugeHost(1 << 20, 'h');
    const std::string longName(MissionGenerator::kMaxMissionNameLength + 1, 'n');
    const struct {
        const char* name;
        const char* phrase;
        std::int32_t count;
        std::string certificate;
        std::string key;
        std::string line;
        // Cases that do not set a host or name get these short valid ones, so the fault named in
        // the case is what causes the refusal.
        std::string host = "h";
        std::string missionName = "n";
    } cases[] = {
        {"null phrase", nullptr, 2, certificate, key, noPhrase},
        {"count above the cap", "p", 1001, certificate, key, tooLong},
        // Refused before any key material is made, so it returns at once.
        {"huge count", "p", INT32_MAX, certificate, key, huge},
        {"no certificate", "p", 2, "", key, noCertificate},
        {"no key", "p", 2, certificate, "", noCertificate},
        {"unreadable certificate", "p", 2, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", key,
         noMaterial},
        {"unreadable key", "p", 2, certificate, "not a key", noMaterial},
        {"key in place of the certificate", "p", 2, key, key, noMaterial},
        {"relay host above 253 bytes", "p", 2, certificate, key,
         "mission relay host is 254 bytes, above the limit of 253", longHost},
        {"relay host of a megabyte", "p", 1000, certificate, key,
         "mission relay host is 1048576 bytes, above the limit of 253", hugeHost},
        {"mission name above 256 bytes", "p", 2, certificate, key, "mission name is 257 bytes, above the limit of 256",
         "h", longName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RecordingLogger log;
        // The phrase is passed on as a pointer so that a case can give null, which is refused,
        // unlike an empty phrase.
        EXPECT_EQ(MissionGenerator().generate(c.phrase, c.count, c.host.c_str(), c.missionName.c_str(),
                                              c.certificate.c_str(), c.key.c_str()),
                  "");
        // Looks for the expected line without counting lines, so other lines logged on the way do
        // not fail the case.
        EXPECT_TRUE(log.has(ILogger::kError, kTag, c.line));
    }
    // The caps themselves are allowed, and an empty phrase is a phrase like
    // any other.
    EXPECT_NE(generate("p", MissionGenerator::kMaxGroupCount, nullptr, nullptr), "");
    EXPECT_NE(MissionGenerator().generate("", 2, "h", "n", certificate.c_str(), key.c_str()), "");
    const std::string longestHost(MissionGenerator::kMaxRelayHostLength, 'h');
    const std::string longestName(MissionGenerator::kMaxMissionNameLength, 'n');
    const nlohmann::json mission = nlohmann::json::parse(generate("p", 1, longestHost.c_str(), longestName.c_str()));
    // The longest name and host must come back whole, which shows that texts at the cap are not
    // shortened.
    EXPECT_EQ(mission["name"], longestName);
    EXPECT_EQ(mission["groups"][1]["veskapoints"][0]["host"]["address"], longestHost);
}

}  // namespace
