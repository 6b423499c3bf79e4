// Relay link settings: Veskapoint, VeskapointCluster, NetworkTxOptions and
// TcpNetworkTxOptions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "RecordRoundTrip.h"
#include "config/RecordFields.h"
#include "config/Veskapoint.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::canonicalByPython;
using ConfigTesting::readRecord;
using ConfigTesting::writtenText;
using nlohmann::json;

// These are the constructed values and also the base that patched() alters for the member reads,
// so a changed default has to be changed here too.
constexpr char kConstructedVeskapoint[] = R"({"host":{"address":"","port":0},"certificate":"","certificateKey":"",
    "verifyPeer":true,"allowSelfSignedCertificate":false,"caCertificates":[],"transactionTimeoutMs":0,
    "disableMessageSigning":false,"connectionTimeoutSecs":0,"tcpTxOptions":{"priority":3,"ttl":-1},"sni":"",
    "protocol":0,"path":"","additionalProtocols":""})";

// No value equals its default, nested ones included. The address names port 9443 while the port
// key says 8443; both must survive as given, so the port inside the address is not carried over
// into the port field.
constexpr char kPopulatedVeskapoint[] = R"({"host":{"address":"wss://relay.example.org:9443/vp","port":8443},
    "certificate":"@certstore://client","certificateKey":"@certstore://client","verifyPeer":false,
    "allowSelfSignedCertificate":true,"caCertificates":["@certstore://ca1","@file:///etc/ca2.pem"],
    "transactionTimeoutMs":2500,"disableMessageSigning":true,"connectionTimeoutSecs":3,
    "tcpTxOptions":{"priority":1,"ttl":64},"sni":"relay.example.org","protocol":1,"path":"/vp",
    "additionalProtocols":"x-extra"})";

constexpr char kConstructedCluster[] = R"({"connectionStrategy":0,"veskapoints":[],"rolloverSecs":10,
    "connectionTimeoutSecs":5,"transactionTimeoutMs":10000})";

// `base` with the keys of `patch` merged in (RFC 7386).
json patched(const char* base, const char* patch) {
    // A merge patch goes into nested objects: patching {"host":{"address":"vp1"}} changes the
    // address and keeps port 0. A null in the patch would remove the key instead of setting it to
    // null.
    json result = json::parse(base);
    result.merge_patch(json::parse(patch));
    return result;
}

// The argument is pasted in as raw JSON text, so it must be valid JSON by itself. The four other
// values differ from the defaults, which shows that they are still read when the list is rejected.
std::string clusterWith(const std::string& veskapoints) {
    return R"({"connectionStrategy":1,"veskapoints":)" + veskapoints +
           R"(,"rolloverSecs":20,"connectionTimeoutSecs":7,"transactionTimeoutMs":3000})";
}

TEST(Veskapoint, ConstructedAndClearedVerifyThePeer) {
    const std::string expected = canonicalByPython(kConstructedVeskapoint);
    EXPECT_EQ(writtenText(Veskapoint()), expected);
    // Counts top-level keys only; host and tcpTxOptions are one each. A key added to the record
    // has to be added to the expected text and to this number.
    EXPECT_EQ(json::parse(expected).size(), 14u);

    Veskapoint veskapoint = readRecord<Veskapoint>(kPopulatedVeskapoint);
    veskapoint.attached = "kept";
    // Clearing starts from a record whose verifyPeer is false, so the check below proves that
    // clear() turns peer verification back on.
    veskapoint.clear();
    EXPECT_TRUE(veskapoint.verifyPeer);
    EXPECT_EQ(writtenText(veskapoint), expected);
    EXPECT_EQ(veskapoint.attached, "kept");
}

TEST(Veskapoint, PopulatedRoundTrips) {
    const Veskapoint veskapoint = readRecord<Veskapoint>(kPopulatedVeskapoint);
    const std::string text = writtenText(veskapoint);
    EXPECT_EQ(text, canonicalByPython(kPopulatedVeskapoint));
    EXPECT_EQ(writtenText(readRecord<Veskapoint>(text)), text);
}

TEST(Veskapoint, MemberReads) {
    struct Case {
        const char* text;
        const char* pointer;
        json expected;
    };
    // Most texts carry an empty "host" because the key is required, though its value may be of the
    // wrong kind: 5 yields an empty address and port 0. One bad element empties caCertificates as
    // a whole, so ["a",1] gives [] and not ["a"]. An unknown protocol 7 is kept, while true falls
    // back to 0.
    const Case cases[] = {
        {R"({"host":{"address":"vp1"}})", "", patched(kConstructedVeskapoint, R"({"host":{"address":"vp1"}})")},
        {R"({"host":5})", "/host", json::parse(R"({"address":"","port":0})")},
        {R"({"host":null,"verifyPeer":null})", "/verifyPeer", true},
        {R"({"host":{},"verifyPeer":false})", "/verifyPeer", false},
        {R"({"host":{},"allowSelfSignedCertificate":1})", "/allowSelfSignedCertificate", false},
        {R"({"host":{},"protocol":7})", "/protocol", 7},
        {R"({"host":{},"protocol":true})", "/protocol", 0},
        {R"({"host":{},"tcpTxOptions":{}})", "/tcpTxOptions", json::parse(R"({"priority":3,"ttl":-1})")},
        {R"({"host":{},"tcpTxOptions":{"priority":true,"ttl":"5"}})", "/tcpTxOptions",
         json::parse(R"({"priority":3,"ttl":-1})")},
        {R"({"host":{},"tcpTxOptions":[]})", "/tcpTxOptions", json::parse(R"({"priority":3,"ttl":-1})")},
        {R"({"host":{},"caCertificates":["a",1]})", "/caCertificates", json::array()},
        {R"({"host":{},"caCertificates":"a"})", "/caCertificates", json::array()},
        {R"({"host":{},"connectionTimeoutSecs":-4.5})", "/connectionTimeoutSecs", -4},
        {R"({"host":{},"certificateKey":{"pem":"x"}})", "/certificateKey", ""},
    };
    for (const Case& c : cases) {
        const json written = json::parse(writtenText(readRecord<Veskapoint>(c.text)));
        // An empty pointer refers to the whole document, which lets the first case compare the
        // complete record; the others pick out one member.
        EXPECT_EQ(written.at(json::json_pointer(c.pointer)), c.expected) << c.text;
    }

    // "host" is required: a reader called directly passes the failure on.
    Veskapoint veskapoint;
    EXPECT_THROW(from_json(json::parse(R"({"sni":"x"})"), veskapoint), RequiredKeyMissing);
    // An array has no keys at all, so it fails with the same exception as an object that lacks
    // "host".
    EXPECT_THROW(from_json(json::parse("[]"), veskapoint), RequiredKeyMissing);
}

TEST(VeskapointCluster, ReadsItsListWhole) {
    const std::string one = R"([{"host":{"address":"vp1","port":7443}}])";
    // The input names only address and port, but a written entry has all 14 keys. Reading the
    // entry on its own supplies the full text expected inside the cluster.
    const Veskapoint first = readRecord<Veskapoint>(R"({"host":{"address":"vp1","port":7443}})");
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"empty object", "{}", kConstructedCluster},
        {"not an object", "[1]", kConstructedCluster},
        {"one entry", clusterWith(one), clusterWith("[" + writtenText(first) + "]")},
        // One element without "host" leaves the list as it was (empty).
        {"second entry without host", clusterWith(R"([{"host":{"address":"vp1"}},{"sni":"x"}])"), clusterWith("[]")},
        {"entry that is no object", clusterWith(R"([{"host":{}},7])"), clusterWith("[]")},
        {"list that is no array", clusterWith(R"({"host":{}})"), clusterWith("[]")},
        {"wrong kinds", R"({"connectionStrategy":true,"rolloverSecs":"9","connectionTimeoutSecs":null})",
         kConstructedCluster},
        {"strategy kept", R"({"connectionStrategy":5})",
         patched(kConstructedCluster, R"({"connectionStrategy":5})").dump()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The target already holds one entry and non-default numbers. A rejected list must
        // therefore end up empty rather than keep that old entry, and absent keys must return to
        // defaults such as rolloverSecs 10.
        const VeskapointCluster used = readRecord<VeskapointCluster>(clusterWith(one));
        EXPECT_EQ(writtenText(readRecord(c.text, used)), canonicalByPython(c.expected));
    }
}

TEST(NetworkTxOptions, TtlDefaultDependsOnTheRecord) {
    struct Case {
        const char* text;
        std::int32_t priority;
        std::int32_t groupTtl;
        std::int32_t tcpTtl;
    };
    // The two records share the priority default 3 but differ in ttl: 1 for the group record, -1
    // for the TCP one. A boolean converts for ttl (false gives 0) but not for priority (true gives
    // 3). The string "9" is ignored, and 2.7 is cut to 2.
    const Case cases[] = {
        {"{}", 3, 1, -1},
        {"null", 3, 1, -1},
        {R"({"priority":true,"ttl":false})", 3, 0, 0},
        {R"({"priority":0,"ttl":"9"})", 0, 1, -1},
        {R"({"priority":2.7,"ttl":255})", 2, 255, 255},
    };
    for (const Case& c : cases) {
        NetworkTxOptions group;
        // 77 is neither default nor a value in the table, so a ttl that the reader left untouched
        // would be noticed.
        group.ttl = 77;
        TcpNetworkTxOptions tcp;
        tcp.ttl = 77;
        group = readRecord(c.text, group);
        tcp = readRecord(c.text, tcp);
        EXPECT_EQ(group.priority, c.priority) << c.text;
        EXPECT_EQ(tcp.priority, c.priority) << c.text;
        EXPECT_EQ(group.ttl, c.groupTtl) << c.text;
        EXPECT_EQ(tcp.ttl, c.tcpTtl) << c.text;
    }
    EXPECT_EQ(writtenText(NetworkTxOptions()), R"({"priority":3,"ttl":1})");
    EXPECT_EQ(writtenText(TcpNetworkTxOptions()), R"({"priority":3,"ttl":-1})");
}

TEST(RelayLinkRecords, Documenting) {
    NetworkTxOptions options;
    TcpNetworkTxOptions tcp;
    Veskapoint veskapoint;
    VeskapointCluster cluster;
    options.initForDocumenting();
    tcp.initForDocumenting();
    veskapoint.initForDocumenting();
    cluster.initForDocumenting();
    // The two option records ignore the request and stay unflagged, while Veskapoint and
    // VeskapointCluster take the flag without any change to what they write.
    EXPECT_FALSE(options.isDocumenting());
    EXPECT_FALSE(tcp.isDocumenting());
    EXPECT_TRUE(veskapoint.isDocumenting());
    EXPECT_TRUE(cluster.isDocumenting());
    EXPECT_EQ(writtenText(veskapoint), writtenText(Veskapoint()));
    EXPECT_EQ(writtenText(cluster), canonicalByPython(kConstructedCluster));
}

}  // namespace
