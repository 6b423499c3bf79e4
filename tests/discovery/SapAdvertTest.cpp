// SAP/SDP adverts as bytes: what the engine builds, judged by the python3
// peer (CRC by binascii.crc_hqx, digest by hashlib), and what it reads of the
// peer's adverts, intact and altered.
#include <gtest/gtest.h>

#include <set>

#include "discovery/SapAdvert.h"
#include "discovery/SapTestSupport.h"

namespace {

using Discovery::SapReading;
using discoverytest::peerAdvert;
using discoverytest::peerCheck;

// The text both sides must share for a digest to check out; it goes to the builder, the reader and
// the peer alike.
const std::string kShared = "{11111111-2222-3333-4444-555555555555}";

// Reads with kShared unless told otherwise, so a mismatch can be made by giving the peer a
// different text.
SapReading read(const std::vector<std::uint8_t>& bytes, const std::string& shared = kShared) {
    return Discovery::readSapAdvert(bytes.data(), bytes.size(), shared);
}

TEST(SapAdvertTest, OneGroupAdvertIsLaidOutAsTheWireFormatSays) {
    // RX and TX are the same here, so the line carries the address and port once.
    const std::string line = Discovery::formatSapGroupLine({"G1", 1, "239.1.2.3", 5000, "239.1.2.3", 5000});
    const auto datagrams = Discovery::buildSapAdverts({line}, "N1", "T", kShared, "224.2.127.254");
    ASSERT_EQ(datagrams.size(), 1u);
    ASSERT_TRUE(datagrams[0].digested);
    const nlohmann::json found = peerCheck(kShared, datagrams[0].bytes);
    // peerCheck gives a discarded JSON value, not an exception, when the peer's output does not
    // parse; this stops the test before such a value is indexed.
    ASSERT_TRUE(found.is_object());
    EXPECT_TRUE(found["ok"]) << found.dump();
    EXPECT_EQ(found["origin"], "224.2.127.254");
    ASSERT_EQ(found["lines"].size(), 5u);
    EXPECT_EQ(found["lines"][0], "a=ondrixgroup:G1 1 239.1.2.3 5000");
    EXPECT_EQ(found["lines"][1], "t=0 0");
    EXPECT_EQ(found["lines"][2], "a=ondrixnode:N1");
    EXPECT_EQ(found["lines"][3], "a=tool:T");
    // Only the 15 characters of the prefix are compared, as the digest itself is covered by the
    // peer's "ok".
    EXPECT_EQ(found["lines"][4].get<std::string>().substr(0, 15), "a=ondrixdigest:");
    // Another shared text does not check out; a host name gives origin 0.
    EXPECT_FALSE(peerCheck("{other}", datagrams[0].bytes)["digestOk"]);
    const auto named = Discovery::buildSapAdverts({line}, "", "", kShared, "sap.example");
    const nlohmann::json bare = peerCheck(kShared, named[0].bytes);
    EXPECT_EQ(bare["origin"], "0.0.0.0");
    // The five lines above less node and tool leave the group, time and digest lines.
    EXPECT_EQ(bare["lines"].size(), 3u) << "no node or tool line when their texts are empty";
}

TEST(SapAdvertTest, GroupLinesNameTxOnlyWhenItDiffersAndStayWithin127Bytes) {
    // A difference in either half is enough to name TX: here only the port differs, in the next
    // check only the address. Both halves are then written.
    EXPECT_EQ(Discovery::formatSapGroupLine({"G", 3, "239.1.1.1", 5000, "239.1.1.1", 5002}),
              "a=ondrixgroup:G 3 239.1.1.1 5000 239.1.1.1 5002");
    EXPECT_EQ(Discovery::formatSapGroupLine({"G", 3, "239.1.1.1", 5000, "10.0.0.1", 5000}),
              "a=ondrixgroup:G 3 239.1.1.1 5000 10.0.0.1 5000");
    // A long id is cut at 127 bytes, never inside a character.
    std::string id;
    // Each character is two bytes, so the id takes 120. With 14 bytes of prefix before it and 17
    // of type, address and port after it, the uncut line would be 151 bytes.
    for (int i = 0; i < 60; ++i) {
        id += "\xC3\xA9";
    }
    const std::string cut = Discovery::formatSapGroupLine({id, 1, "239.1.1.1", 5000, "239.1.1.1", 5000});
    EXPECT_LE(cut.size(), 127u);
    // 14 bytes of prefix and 56 whole characters make 126; byte 127 would be the first half of the
    // next character, so it is left out.
    EXPECT_GE(cut.size(), 126u);
    // The line ends inside the id, so the cut applies to the line as a whole and the type, address
    // and port are lost with it.
    EXPECT_EQ(cut.substr(cut.size() - 2), "\xC3\xA9");
}

TEST(SapAdvertTest, ManyDueGroupsSpreadOverDatagramsThatEachCheckOut) {
    std::vector<std::string> lines;
    for (int i = 0; i < 60; ++i) {
        // Ids, RX addresses and RX ports all differ, and TX differs from RX, so each line is
        // written in its longer form.
        lines.push_back(Discovery::formatSapGroupLine(
            {"GROUP-" + std::to_string(i), 1, "239.10.10." + std::to_string(i), 5000 + i, "239.9.9.9", 6000}));
    }
    const auto datagrams = Discovery::buildSapAdverts(lines, "N1", "Ondrix Engine 1", kShared, "224.2.127.254");
    ASSERT_GT(datagrams.size(), 1u);
    std::set<std::string> seen;
    for (const auto& datagram : datagrams) {
        EXPECT_LE(datagram.bytes.size(), Discovery::kSapMaxDatagramBytes);
        // Each datagram must stand by itself, with its own node and digest, because a receiver may
        // get one without the others.
        const nlohmann::json found = peerCheck(kShared, datagram.bytes);
        EXPECT_TRUE(found["ok"]) << found.dump();
        const SapReading reading = read(datagram.bytes);
        EXPECT_EQ(reading.result, SapReading::kAccepted);
        for (const auto& group : reading.groups) {
            // insert() reports false for an id already seen. Together with the size check after
            // the loop, this shows that each of the 60 groups is in exactly one datagram.
            EXPECT_TRUE(seen.insert(group.id).second) << group.id;
        }
    }
    EXPECT_EQ(seen.size(), lines.size());
}

TEST(SapAdvertTest, PeerAdvertsAreReadWithTheirGroups) {
    const SapReading reading =
        read(peerAdvert(kShared,
                        "--node n9 --group 'ab 1 239.1.1.1 5000' --group 'cd 3 239.2.2.2 6000 10.1.1.1 6002' "
                        "--group 'ef 2 239.3.3.3 70000' --group 'gh x 239.4.4.4 5 239.5.5.5 -1' "
                        "--group 'ij 1 239.6.6.6 7 239.7.7.7 8 extra' --line 'x=unknown'"));
    ASSERT_EQ(reading.result, SapReading::kAccepted) << reading.refusal;
    // The node and the group ids come back in upper case (n9 becomes N9), whereas the noted lines
    // further down keep the text as it was sent.
    EXPECT_EQ(reading.node, "N9");
    EXPECT_EQ(reading.tool, "sap_peer");
    ASSERT_EQ(reading.groups.size(), 5u);
    const auto& ab = reading.groups[0];
    EXPECT_EQ(ab.id, "AB");
    EXPECT_EQ(ab.type, 1);
    EXPECT_EQ(ab.rx.address, "239.1.1.1");
    EXPECT_EQ(ab.rx.port, 5000);
    EXPECT_EQ(ab.tx.address, "239.1.1.1");
    EXPECT_EQ(ab.tx.port, 5000);
    const auto& cd = reading.groups[1];
    EXPECT_EQ(cd.type, 3);
    EXPECT_EQ(cd.tx.address, "10.1.1.1");
    EXPECT_EQ(cd.tx.port, 6002);
    // The highest port is 65535. A bad port becomes 0 and the group is kept, not dropped.
    EXPECT_EQ(reading.groups[2].rx.port, 0) << "70000 is no port";
    const auto& gh = reading.groups[3];
    // The type 'x' is not a number and reads as 0; the rest of the line is still used.
    EXPECT_EQ(gh.type, 0);
    EXPECT_EQ(gh.tx.address, "239.4.4.4") << "a TX port of -1 takes TX from RX";
    EXPECT_EQ(gh.tx.port, 5);
    // The extra token costs nothing but a note: the tokens before it are read as usual.
    EXPECT_EQ(reading.groups[4].tx.port, 8);
    // The extra token and the unknown line are noted; the unknown line is
    // part of the digest, which checked out.
    ASSERT_EQ(reading.notes.size(), 2u);
    EXPECT_STREQ(reading.notes[0].kind, "sap group advert extended beyond understood tokens");
    EXPECT_EQ(reading.notes[0].line, "a=ondrixgroup:ij 1 239.6.6.6 7 239.7.7.7 8 extra");
    EXPECT_STREQ(reading.notes[1].kind, "cannot understand sap/sdp");
    EXPECT_EQ(reading.notes[1].line, "x=unknown");
}

TEST(SapAdvertTest, AlteredAdvertsAreRefusedEachWithItsReason) {
    // A good group that ends in a space, so the arguments of a case can be appended and are the
    // only reason for its refusal.
    const std::string group = "--group 'ab 1 239.1.1.1 5000' ";
    struct Case {
        const char* arguments;
        const char* refusal;
        // True when the header or payload type is at fault, false when the advert got as far as
        // the digest check.
        bool header;
    };
    // Version 1 with nothing else set is 0x20. 0x40 makes the version 2, and the other flag values
    // keep 0x20 and add a single bit each, from 0x10 for the address type down to 0x01 for
    // compression.
    const Case cases[] = {
        {"--flags 0x40", "inbound sap packet has an invalid or unsupported version", true},
        {"--flags 0x30", "inbound sap packet has an invalid or unsupported address type", true},
        {"--flags 0x28", "inbound sap packet has an invalid or unsupported 'reserved' field", true},
        {"--flags 0x24", "inbound sap packet has an invalid or unsupported 'messageType' field", true},
        {"--flags 0x22", "inbound sap packet has an invalid or unsupported 'encrypted' field", true},
        {"--flags 0x21", "inbound sap packet has an invalid or unsupported 'compressed' field", true},
        {"--auth-len 1", "inbound sap packet has an invalid or unsupported 'auth_len' field", true},
        {"--hash 0", "inbound sap packet has an invalid or unsupported 'hash' field", true},
        {"--payload-type application/sdp", "inbound sap packet has an invalid or unsupported payload mime type", true},
        {"--alter 239.1.1.1 239.1.1.2", "digest does not check out", false},
        {"--no-digest", "digest does not check out", false},
    };
    for (const Case& c : cases) {
        const SapReading reading = read(peerAdvert(kShared, group + c.arguments));
        EXPECT_EQ(reading.result, SapReading::kRefused) << c.arguments;
        EXPECT_STREQ(reading.refusal, c.refusal) << c.arguments;
        EXPECT_EQ(reading.headerRefused, c.header) << c.arguments;
        // Even where the group line itself reads well, as in the altered address case, no group
        // may be handed out from a refused advert.
        EXPECT_TRUE(reading.groups.empty()) << c.arguments;
    }
    // Another system's shared text.
    EXPECT_STREQ(read(peerAdvert("{another}", group)).refusal, "digest does not check out");
    // Too small for a header; a header and payload type without text.
    const std::vector<std::uint8_t> whole = peerAdvert(kShared, group);
    // Both prefixes come from an advert that is good as a whole, so the length alone decides, and
    // the reason tells how far reading got.
    EXPECT_STREQ(read({whole.begin(), whole.begin() + 8}).refusal, "inbound sap packet is too small");
    EXPECT_STREQ(read({whole.begin(), whole.begin() + 38}).refusal, "inbound sap packet failed size check #1");
    // Without a node line the advert is dropped without a word.
    const SapReading silent = read(peerAdvert(kShared, group + "--node ''"));
    // A result of its own, apart from kRefused, lets a caller tell this case from a refusal.
    EXPECT_EQ(silent.result, SapReading::kNoNode);
    EXPECT_TRUE(silent.groups.empty());
}

TEST(SapAdvertTest, NetworkTextIsRepairedAndANulEndsTheText) {
    // The peer digests what it sends, so the repaired id came from a digest
    // that checked out.
    const SapReading reading = read(peerAdvert(kShared, "--group \"$(printf 'a\\377 1 239.1.1.1 5000')\""));
    // The shell's printf turns \377 into the byte 0xFF, which is never valid in UTF-8.
    ASSERT_EQ(reading.result, SapReading::kAccepted) << reading.refusal;
    ASSERT_EQ(reading.groups.size(), 1u);
    // The bad byte became U+FFFD, three bytes long, and the 'a' before it was raised to upper
    // case.
    EXPECT_EQ(reading.groups[0].id, "A\xEF\xBF\xBD");
    // Bytes after a NUL are not read: here the node and digest lines.
    std::vector<std::uint8_t> cut = peerAdvert(kShared, "--group 'ab 1 239.1.1.1 5000'");
    cut[Discovery::kSapTextOffset + 40] = 0;
    // The digest line is gone too, yet the answer is kNoNode and not a digest refusal: a missing
    // node is decided first.
    EXPECT_EQ(read(cut).result, SapReading::kNoNode);
}

}  // namespace
