// The discovery section of the policy: one record per mechanism, address
// completion for SSDP and SAP, and the resets of the mechanisms.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RecordRoundTrip.h"
#include "config/DiscoveryConfiguration.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::canonicalByPython;
using ConfigTesting::readRecord;
using ConfigTesting::writtenText;
using nlohmann::json;

// The constructed section, keys in the writers' order.
constexpr char kDefaultDiscovery[] = R"({
    "koravel":{"enabled":false,"interfaceName":"","security":{"certificate":"","key":""},
        "tls":{"verifyPeers":true,"allowSelfSignedCertificates":false,"caCertificates":[],
            "subjectRestrictions":{"type":0,"elementsType":0,"elements":[]},
            "issuerRestrictions":{"type":0,"elementsType":0,"elements":[]},"crlSerials":[],"useOsTrustStore":true}},
    "ssdp":{"enabled":false,"interfaceName":"","address":{"address":"","port":0},"searchTerms":[],
        "ageTimeoutMs":30000,"advertising":{"enabled":false,"intervalMs":20000,"alwaysAdvertise":false}},
    "sap":{"enabled":false,"interfaceName":"","address":{"address":"","port":0},"ageTimeoutMs":30000,
        "advertising":{"enabled":false,"intervalMs":20000,"alwaysAdvertise":false}},
    "cistech":{"enabled":false,"interfaceName":"","address":{"address":"","port":0},"ageTimeoutMs":30000},
    "trellisware":{"enabled":false,"security":{"certificate":"","key":""}}})";

// Every member away from its default; the SSDP and SAP addresses need no
// completion, so the section is written as given.
constexpr char kPopulatedDiscovery[] = R"({
    "koravel":{"enabled":true,"interfaceName":"wlan0",
        "security":{"certificate":"@certstore://k","key":"@file:///k.pem"},
        "tls":{"verifyPeers":false,"allowSelfSignedCertificates":true,"caCertificates":["@ca"],
            "subjectRestrictions":{"type":1,"elementsType":2,"elements":["CN=x"]},
            "issuerRestrictions":{"type":3,"elementsType":4,"elements":["O=\u00e9"]},"crlSerials":["0A"],
            "useOsTrustStore":false}},
    "ssdp":{"enabled":true,"interfaceName":"eth0","address":{"address":"239.255.255.250","port":1901},
        "searchTerms":["urn:a","urn:b"],"ageTimeoutMs":-1,
        "advertising":{"enabled":true,"intervalMs":0,"alwaysAdvertise":true}},
    "sap":{"enabled":true,"interfaceName":"eth1","address":{"address":"ff02::1","port":9876},"ageTimeoutMs":5,
        "advertising":{"enabled":true,"intervalMs":1000,"alwaysAdvertise":false}},
    "cistech":{"enabled":true,"interfaceName":"eth2","address":{"address":"10.0.0.1","port":-4},"ageTimeoutMs":6},
    "trellisware":{"enabled":true,"security":{"certificate":"-----BEGIN CERTIFICATE-----\nA\n","key":"k"}}})";

TEST(DiscoveryConfiguration, DefaultSectionMatchesTheOracle) {
    const std::string expected = canonicalByPython(kDefaultDiscovery);
    EXPECT_EQ(writtenText(DiscoveryConfiguration()), expected);
    // Texts that are not objects read as an empty section. The key "SSDP" shows that names match
    // by exact case; if it were taken for "ssdp", the address completion would run and the result
    // would differ from the defaults.
    for (const char* text : {"{}", "5", "null", "[]", R"({"SSDP":{}})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(writtenText(readRecord<DiscoveryConfiguration>(text)), expected);
    }
}

TEST(DiscoveryConfiguration, PopulatedSectionRoundTrips) {
    const DiscoveryConfiguration first = readRecord<DiscoveryConfiguration>(kPopulatedDiscovery);
    const std::string text = writtenText(first);
    EXPECT_EQ(text, canonicalByPython(kPopulatedDiscovery));
    // Writing and reading once more must give the same text, so nothing is lost or altered when
    // the section passes through further copies.
    EXPECT_EQ(writtenText(readRecord<DiscoveryConfiguration>(text)), text);
    ConfigTesting::expectWrongKindsReadAsAbsent(first);
}

TEST(DiscoveryConfiguration, AddressCompletion) {
    struct Case {
        const char* text;
        const char* ssdpAddress;
        std::int32_t ssdpPort;
        const char* sapAddress;
        std::int32_t sapPort;
        const char* cistechAddress;
        std::int32_t cistechPort;
    };
    // These are the addresses that the readers put in when the text leaves the address empty; the
    // matching ports in the table are 1900 for SSDP and 9875 for SAP.
    const char* kSsdp = "255.255.255.255";
    const char* kSap = "224.2.127.254";
    const Case cases[] = {
        // Completion belongs to the mechanism's reader: it runs only when the
        // mechanism's key is present, whatever its value.
        {"{}", "", 0, "", 0, "", 0},
        {R"({"sap":{}})", "", 0, kSap, 9875, "", 0},
        {R"({"ssdp":{"enabled":true}})", kSsdp, 1900, "", 0, "", 0},
        {R"({"ssdp":5,"sap":null})", kSsdp, 1900, kSap, 9875, "", 0},
        {R"({"ssdp":{"address":"239.1.1.1"}})", kSsdp, 1900, "", 0, "", 0},
        // Address text and port are completed independently.
        {R"({"ssdp":{"address":{"address":"239.255.255.250"}}})", "239.255.255.250", 1900, "", 0, "", 0},
        {R"({"ssdp":{"address":{"address":"","port":1}}})", kSsdp, 1, "", 0, "", 0},
        {R"({"sap":{"address":{"port":-5}}})", "", 0, kSap, 9875, "", 0},
        {R"({"sap":{"address":{"port":70000,"address":"h"}}})", "", 0, "h", 70000, "", 0},
        {R"({"sap":{"address":{"port":0.5,"address":7}}})", "", 0, kSap, 9875, "", 0},
        // Cistech is never completed.
        {R"({"cistech":{"enabled":true}})", "", 0, "", 0, "", 0},
        {R"({"cistech":{"address":{"port":-1}}})", "", 0, "", 0, "", -1},
    };
    for (const Case& c : cases) {
        // Each case reads into a new record, so an empty address with port 0 means that completion
        // did not run for that mechanism.
        const DiscoveryConfiguration discovery = readRecord<DiscoveryConfiguration>(c.text);
        EXPECT_EQ(discovery.ssdp.address.address, c.ssdpAddress) << c.text;
        EXPECT_EQ(discovery.ssdp.address.port, c.ssdpPort) << c.text;
        EXPECT_EQ(discovery.sap.address.address, c.sapAddress) << c.text;
        EXPECT_EQ(discovery.sap.address.port, c.sapPort) << c.text;
        EXPECT_EQ(discovery.cistech.address.address, c.cistechAddress) << c.text;
        EXPECT_EQ(discovery.cistech.address.port, c.cistechPort) << c.text;
    }

    // The policy reaches the engine through one write and one read, and the
    // writer always writes "ssdp" and "sap": the engine's copy is completed
    // even when the host's text had no "discovery".
    const DiscoveryConfiguration engineCopy = readRecord<DiscoveryConfiguration>(writtenText(DiscoveryConfiguration()));
    // The default section is written with an empty address and port 0 under "ssdp". Reading that
    // text finds the key present and fills in both parts, so one write and read changes the
    // record.
    EXPECT_EQ(engineCopy.ssdp.address.address, kSsdp);
    EXPECT_EQ(engineCopy.ssdp.address.port, 1900);
    EXPECT_EQ(engineCopy.sap.address.address, kSap);
    EXPECT_EQ(engineCopy.sap.address.port, 9875);
    EXPECT_EQ(engineCopy.cistech.address.address, "");

    DiscoverySsdp ssdp = engineCopy.ssdp;
    // clear() goes back to the constructed state, an empty address and port 0, and does not apply
    // the completion that the reader does.
    ssdp.clear();
    EXPECT_EQ(ssdp.address.address, "");
    EXPECT_EQ(ssdp.address.port, 0);
}

TEST(DiscoveryConfiguration, ReadsResetEveryMechanism) {
    const DiscoveryConfiguration populated = readRecord<DiscoveryConfiguration>(kPopulatedDiscovery);

    // A second reading leaves nothing of the first, except the restriction
    // list types of the Koravel TLS settings, which its resets keep.
    json expected = json::parse(kDefaultDiscovery);
    // A reference into expected, so the four assignments below change the document itself. They
    // must come before dump(), which takes the text as it stands at that moment.
    json& tls = expected["koravel"]["tls"];
    // The numbers repeat those in kPopulatedDiscovery: 1 and 2 for the subject list, 3 and 4 for
    // the issuer list. They have to change together with that text.
    tls["subjectRestrictions"]["type"] = 1;
    tls["subjectRestrictions"]["elementsType"] = 2;
    tls["issuerRestrictions"]["type"] = 3;
    tls["issuerRestrictions"]["elementsType"] = 4;
    const std::string expectedText = expected.dump();
    // The three texts stop at different depths: no mechanism at all, an empty "koravel", and an
    // empty "tls" inside it. The restriction types must survive each of them. None names "ssdp" or
    // "sap", so those addresses stay empty instead of being completed.
    for (const char* text : {"{}", R"({"koravel":{}})", R"({"koravel":{"tls":{}}})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(writtenText(readRecord(text, populated)), expectedText);
    }
    DiscoveryConfiguration cleared = populated;
    // Clearing directly must give the same result as reading an empty text, including the list
    // types that are kept.
    cleared.clear();
    EXPECT_EQ(writtenText(cleared), expectedText);
    DiscoveryKoravel koravel = populated.koravel;
    // The same rule one level down: clearing a single mechanism empties the elements and the key
    // but leaves the type at 3.
    koravel.clear();
    EXPECT_EQ(koravel.tls.issuerRestrictions.type, 3);
    EXPECT_TRUE(koravel.tls.issuerRestrictions.elements.empty());
    EXPECT_TRUE(koravel.security.key.empty());

    // Naming the list reads it whole, types included.
    const DiscoveryConfiguration named = readRecord(R"({"koravel":{"tls":{"subjectRestrictions":{}}}})", populated);
    // Only the list named in the text loses its type. The subject list is read from an empty
    // object and drops to 0, while the issuer list, absent from the same "tls" object, keeps 3.
    EXPECT_EQ(named.koravel.tls.subjectRestrictions.type, 0);
    EXPECT_EQ(named.koravel.tls.issuerRestrictions.type, 3);
}

TEST(DiscoveryConfiguration, MemberRules) {
    struct Case {
        const char* text;
        const char* pointer;  // into the written section
        // Held as JSON so that the kind is compared along with the value: in this library a false
        // does not equal a 0, so a boolean written as a number would fail.
        json expected;
    };
    // One element of the wrong kind empties the whole searchTerms list, so ["a",1] gives [] and
    // not ["a"]. An explicit intervalMs of 0 is kept and not taken for a missing value. Integers
    // accept true as 1 and 1.5e3 as 1500, but the boolean alwaysAdvertise does not accept 1.
    const Case cases[] = {
        {R"({"ssdp":{"searchTerms":["a",1]}})", "/ssdp/searchTerms", json::array()},
        {R"({"ssdp":{"searchTerms":["a","b"]}})", "/ssdp/searchTerms", json::array({"a", "b"})},
        {R"({"ssdp":{"searchTerms":"a"}})", "/ssdp/searchTerms", json::array()},
        {R"({"ssdp":{"interfaceName":5}})", "/ssdp/interfaceName", ""},
        {R"({"sap":{"interfaceName":"eth0"}})", "/sap/interfaceName", "eth0"},
        {R"({"koravel":{"interfaceName":null}})", "/koravel/interfaceName", ""},
        {R"({"ssdp":{"advertising":{"intervalMs":0}}})", "/ssdp/advertising/intervalMs", 0},
        {R"({"sap":{"advertising":5}})", "/sap/advertising/intervalMs", 20000},
        {R"({"sap":{"advertising":{"alwaysAdvertise":1}}})", "/sap/advertising/alwaysAdvertise", false},
        {R"({"sap":{"ageTimeoutMs":1.5e3}})", "/sap/ageTimeoutMs", 1500},
        {R"({"cistech":{"ageTimeoutMs":true}})", "/cistech/ageTimeoutMs", 1},
        {R"({"trellisware":{"security":{"certificate":null,"key":"k"}}})", "/trellisware/security",
         json::object({{"certificate", ""}, {"key", "k"}})},
        {R"({"trellisware":{"security":"pem"}})", "/trellisware/security",
         json::object({{"certificate", ""}, {"key", ""}})},
        {R"({"koravel":{"tls":{"verifyPeers":false}}})", "/koravel/tls/verifyPeers", false},
    };
    for (const Case& c : cases) {
        const json written = json::parse(writtenText(readRecord<DiscoveryConfiguration>(c.text)));
        // at() throws if the pointer leads nowhere, so a member missing from the written section
        // fails the test instead of comparing as null.
        EXPECT_EQ(written.at(json::json_pointer(c.pointer)), c.expected) << c.text;
    }
}

}  // namespace
