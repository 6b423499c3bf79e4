/*
 * Checks how an announcement datagram and its sender's address become a channel record, and how
 * that record becomes a talkgroup asset. A python3 script builds a full packet and computes the
 * expected id separately, while the table tests place only the signature in a block of zeros and
 * append the channel text. Text starts at byte 46 and holds name, address and port, each ended by
 * a separator. The id is an MD5 over those fields and the sender's address, so several tests
 * compare ids rather than fields. Refusals are told apart by their log level and text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/Md5.h"
#include "discovery/CistechAnnouncement.h"
#include "discovery/DiscoveryReaderInputs.h"
#include "foundation/RecordingLogger.h"
#include "support/PythonOracle.h"

namespace {

using Discovery::CistechChannel;
using Discovery::readCistechPacket;
using discoverytest::senderRecord;

// Stands in for an owner object and is never dereferenced in these tests. Its value shows up as
// {0x5678} at the start of the expected log messages.
const void* const kOwner = reinterpret_cast<const void*>(0x5678);

// python3 lays out the announcement of the channel text in the input file:
// a DNS response header, the PTR name gv1._roip._tcp.local in label form,
// type, class, TTL, data length, the TXT length byte and one spare byte, so
// the text starts at byte 46. Printed as hex, then a blank, then the MD5 of
// "Ops|239.5.5.5|4000@10.0.0.7" as an independent judge of the id.
const char* const kAnnouncementScript = R"(
import hashlib, struct, sys
text = open(sys.argv[1], 'rb').read()
head = struct.pack('!6H', 0, 0x8400, 0, 1, 0, 0)
name = b'\x03gv1\x05_roip\x04_tcp\x05local\x00'
tail = struct.pack('!HHIH', 12, 0x8001, 120, len(text) + 1) + bytes([len(text) & 0xFF, 0])
prefix = head + name + tail
assert len(prefix) == 46
print((prefix + text).hex(), hashlib.md5(b'Ops|239.5.5.5|4000@10.0.0.7').hexdigest().upper())
)";

// The two values printed by the script: the packet bytes and the id it expects for the Ops
// channel.
struct Built {
    std::vector<unsigned char> datagram;
    std::string opsId;
};

// The header takes 12 bytes, the name 22, the fixed record fields 10 and the two bytes before the
// text 2, which adds up to 46. If python3 prints nothing, the datagram stays empty and callers
// skip their test. The id is valid only for the Ops text sent from 10.0.0.7.
Built announcementOf(const std::string& channelText) {
    std::istringstream printed(testsupport::runPython(kAnnouncementScript, channelText));
    std::string hex;
    Built built;
    printed >> hex >> built.opsId;
    // Two hex digits make one byte; the bound leaves out a lone digit at the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        built.datagram.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return built;
}

TEST(CistechAnnouncement, ReadsTheChannelAndBuildsItsAsset) {
    const Built built = announcementOf("Ops-239.5.5.5-4000");
    if (built.datagram.empty()) {
        GTEST_SKIP() << "python3 not available";
    }
    testsupport::RecordingLogger log;
    const auto channel = readCistechPacket(built.datagram, senderRecord("10.0.0.7", 5353), kOwner);
    ASSERT_TRUE(channel);
    // The expected id was hashed by python3, so this does not rely on our own MD5.
    EXPECT_EQ(channel->id, built.opsId);
    EXPECT_EQ(channel->sender, "10.0.0.7");

    const ConfigurationObjects::TalkgroupAsset asset = Discovery::makeCistechAsset(*channel);
    EXPECT_EQ(asset.id, built.opsId);
    const nlohmann::json group = nlohmann::json::parse(asset.group.serialize(-1));
    EXPECT_EQ(group["id"], built.opsId);
    EXPECT_EQ(group["type"], 1);
    EXPECT_EQ(group["name"], "Ops");
    EXPECT_EQ(group["source"], "com.veskalab.ondrix.koravel.cistech");
    EXPECT_EQ(group["rx"], nlohmann::json::parse(R"({"address":"239.5.5.5","port":4000})"));
    // Sending and receiving share one multicast address and port, and presence uses the next port,
    // 4000 + 1.
    EXPECT_EQ(group["tx"], group["rx"]);
    EXPECT_EQ(group["rtcpPresenceRx"], nlohmann::json::parse(R"({"address":"239.5.5.5","port":4001})"));
    EXPECT_EQ(group["txAudio"]["encoder"], 1);
    EXPECT_EQ(group["txAudio"]["framingMs"], 20);
    // Everything else at the group's defaults.
    ConfigurationObjects::Group defaults;
    EXPECT_EQ(group["timeline"], nlohmann::json::parse(defaults.serialize(-1))["timeline"]);
}

TEST(CistechAnnouncement, ChannelTextForms) {
    // A field may end at a dash, a quote or a NUL, or where the text stops, and missing fields are
    // read as empty. Incomplete or odd text still gives a channel, so none of these cases is a
    // refusal.
    const struct {
        const char* what;
        // A std::string rather than a C string, because one case contains NUL bytes and passes its
        // length of 19 explicitly: 4 + 10 + 5.
        std::string text;
        // The name after clean-up: at most 63 bytes, with invalid UTF-8 replaced. The byte ff
        // becomes ef bf bd here, while the id is still hashed over the original ff.
        std::string name;
        std::string address;
        // 0 when the text is not a usable port, such as 70000 or x1. The id keeps the text as
        // received, so two bad ports still give different ids.
        std::int32_t port;
        // One above the port, or 0 when there is none: 65535 + 1 no longer fits into 16 bits.
        std::int32_t presencePort;
        std::string keyText;  // what the id is the MD5 of, before "@10.0.0.7"
    } cases[] = {
        {"quote-ended fields", "Ops\"239.5.5.5\"4000\"", "Ops", "239.5.5.5", 4000, 4001, "Ops|239.5.5.5|4000"},
        {"NUL-ended fields",
         std::string("Ops\0"
                     "239.5.5.5\0"
                     "4000\0",
                     19),
         "Ops", "239.5.5.5", 4000, 4001, "Ops|239.5.5.5|4000"},
        {"bytes after the third field", "Ops-239.5.5.5-4000-trailing", "Ops", "239.5.5.5", 4000, 4001,
         "Ops|239.5.5.5|4000"},
        {"port 65535: no presence port", "A-239.1.1.1-65535", "A", "239.1.1.1", 65535, 0, "A|239.1.1.1|65535"},
        {"port 70000: ports 0", "A-239.1.1.1-70000", "A", "239.1.1.1", 0, 0, "A|239.1.1.1|70000"},
        {"port not a number", "A-239.1.1.1-x1", "A", "239.1.1.1", 0, 0, "A|239.1.1.1|x1"},
        {"text ends after the name", "Lonely", "Lonely", "", 0, 0, "Lonely||"},
        {"text ends inside the address", "A-239.1", "A", "239.1", 0, 0, "A|239.1|"},
        {"empty fields", "--", "", "", 0, 0, "||"},
        {"a 70-byte name keeps 63 bytes", std::string(70, 'n') + "-239.1.1.1-5000", std::string(63, 'n'), "239.1.1.1",
         5000, 5001, std::string(63, 'n') + "|239.1.1.1|5000"},
        {"invalid UTF-8 is replaced in the record", "N\xff-239.1.1.1-5000", "N\xef\xbf\xbd", "239.1.1.1", 5000, 5001,
         "N\xff|239.1.1.1|5000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The bytes around the signature stay zero, which shows that the reader does not need a
        // valid DNS header or record fields.
        std::vector<unsigned char> datagram(46, 0);
        const char signature[] = "gv1\x05_roip\x04_tcp\x05local";
        // The signature starts at 13, after the 12-byte header and the length byte of the first
        // label. Its 20 bytes leave out the literal's closing NUL.
        std::copy(signature, signature + 20, datagram.begin() + 13);
        datagram.insert(datagram.end(), c.text.begin(), c.text.end());
        const auto channel = readCistechPacket(datagram, senderRecord("10.0.0.7"), kOwner);
        ASSERT_TRUE(channel);
        EXPECT_EQ(channel->name, c.name);
        EXPECT_EQ(channel->address, c.address);
        EXPECT_EQ(channel->port, c.port);
        EXPECT_EQ(channel->presencePort, c.presencePort);
        const std::string key = c.keyText + "@10.0.0.7";
        EXPECT_EQ(channel->id, md5(key.data(), key.size()));
        // An empty object would mean the record was lost while being written out, which matters
        // most for the name that arrived with invalid UTF-8.
        EXPECT_NE(Discovery::makeCistechAsset(*channel).group.serialize(-1), "{}");
    }
}

TEST(CistechAnnouncement, TheGatewayIsPartOfTheId) {
    const Built built = announcementOf("Ops-239.5.5.5-4000");
    if (built.datagram.empty()) {
        GTEST_SKIP() << "python3 not available";
    }
    const auto first = readCistechPacket(built.datagram, senderRecord("10.0.0.7"), kOwner);
    // Only the sender's address goes into the id, so another source port changes nothing.
    const auto again = readCistechPacket(built.datagram, senderRecord("10.0.0.7", 9999), kOwner);
    const auto other = readCistechPacket(built.datagram, senderRecord("10.0.0.8"), kOwner);
    // An IPv4 address mapped into IPv6 counts as the plain IPv4 address, so a gateway keeps its id
    // whichever kind of socket received the packet.
    const auto mapped = readCistechPacket(built.datagram, senderRecord("::ffff:10.0.0.7"), kOwner);
    const auto six = readCistechPacket(built.datagram, senderRecord("fd00::7"), kOwner);
    ASSERT_TRUE(first && again && other && mapped && six);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(mapped->id, first->id);
    EXPECT_NE(other->id, first->id);
    EXPECT_EQ(six->sender, "fd00::7");
    EXPECT_NE(six->id, first->id);
}

TEST(CistechAnnouncement, Refusals) {
    // Signature only: 46 bytes end exactly where the channel text would begin.
    std::vector<unsigned char> good(46, 0);
    const char signature[] = "gv1\x05_roip\x04_tcp\x05local";
    std::copy(signature, signature + 20, good.begin() + 13);
    const std::string text = "Ops-239.5.5.5-4000";
    std::vector<unsigned char> withText = good;
    withText.insert(withText.end(), text.begin(), text.end());
    std::vector<unsigned char> badSignature = withText;
    // Byte 20 is the "i" of "_roip", so one changed letter is enough to make it another service.
    badSignature[20] = 'R';
    // Large enough to pass as a complete address record, so the refusal comes from the family and
    // not from the size.
    std::vector<unsigned char> unixSender(sizeof(sockaddr_storage), 0);
    unixSender[0] = AF_UNIX;
    const std::vector<unsigned char> ipv4 = senderRecord("10.0.0.7");

    // The signature ends at byte 32, yet 33 bytes are refused as having none and 34 are needed,
    // which takes in the name's closing zero. Packets that are not ours are logged at debug level,
    // while a missing or unusable sender is an error.
    const struct {
        const char* what;
        std::vector<unsigned char> datagram;
        std::vector<unsigned char> sender;
        std::int32_t level;
        std::string message;
    } cases[] = {
        {"empty", {}, ipv4, ILogger::kDebug, "{0x5678} packet does not contain cistech gv1 signature"},
        {"33 bytes", std::vector<unsigned char>(good.begin(), good.begin() + 33), ipv4, ILogger::kDebug,
         "{0x5678} packet does not contain cistech gv1 signature"},
        {"another service", badSignature, ipv4, ILogger::kDebug,
         "{0x5678} packet does not contain cistech gv1 signature"},
        {"34 bytes: signature only", std::vector<unsigned char>(good.begin(), good.begin() + 34), ipv4, ILogger::kDebug,
         "{0x5678} cistech packet carries no channel text"},
        {"46 bytes: no channel text", good, ipv4, ILogger::kDebug, "{0x5678} cistech packet carries no channel text"},
        {"no sender record", withText, {}, ILogger::kError, "{0x5678} no source ip address information"},
        {"sender record cut short", withText, std::vector<unsigned char>(ipv4.begin(), ipv4.begin() + 12),
         ILogger::kError, "{0x5678} no source ip address information"},
        {"sender of another family", withText, unixSender, ILogger::kError,
         "{0x5678} source ip address could not be determined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new logger for each case, so a message from an earlier case cannot satisfy the check.
        testsupport::RecordingLogger log;
        EXPECT_FALSE(readCistechPacket(c.datagram, c.sender, kOwner));
        EXPECT_TRUE(log.has(c.level, "DiscoveryManager", c.message));
    }
}

}  // namespace
