/*
 * Checks how readSsdpNotify turns one SSDP NOTIFY datagram and the raw record of its sender into a
 * KoravelNotify, or into nothing. The datagram text mostly comes from notifyWith, and read hands
 * it over with a sender record and an owner pointer. The tests follow three outcomes: a notify
 * that is accepted, one dropped without a log line, and one refused with a single debug line
 * because its LOCATION does not name the sender's address. The last test covers
 * koravelServiceChange, which compares version numbers to tell a new service, a refresh and a new
 * version apart.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "discovery/DiscoveryReaderInputs.h"
#include "discovery/SsdpNotify.h"
#include "foundation/RecordingLogger.h"

namespace {

using Discovery::KoravelNotify;
using Discovery::readSsdpNotify;
using discoverytest::bytesOf;
using discoverytest::senderRecord;

// No object lives at this address, so code under test may carry the pointer along but must not
// dereference it.
const void* const kSsdpOwner = reinterpret_cast<const void*>(0x1234);

// A NOTIFY from a device at 10.0.0.7 with the given header lines (each
// without its CR LF), ended by the blank line.
std::string notifyWith(const std::string& headerLines) {
    // The caller's lines bring their own CR LF, because the one added at the end is the blank
    // line: "A: 1\r\n" makes the text end in "A: 1\r\n\r\n". HOST takes one place in the field
    // count that the 64-field and 65-field cases depend on.
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n" + headerLines + "\r\n";
}

// Holds the three fields a notify cannot do without. LOCATION stands last, so it is the field that
// lands on or beyond the 64-field limit, and its host equals the default sender of read, without
// which the notify would be refused.
const std::string kDevice = "X-KORAVEL-ID: dev-1\r\nX-KORAVEL-CV: 3\r\nLOCATION: http://10.0.0.7:8080/talkgroups\r\n";

std::optional<KoravelNotify> read(const std::string& datagram, const char* sender = "10.0.0.7") {
    return readSsdpNotify(bytesOf(datagram), senderRecord(sender), kSsdpOwner);
}

TEST(SsdpNotify, ReadsTheDeviceAsAKoravelService) {
    // NT says upnp:rootdevice, yet the expected service type is the Koravel one, so the type is
    // not copied from NT.
    const auto notify = read(notifyWith(kDevice + "CACHE-CONTROL: max-age=60\r\nNT: upnp:rootdevice\r\n"));
    ASSERT_TRUE(notify);
    EXPECT_EQ(notify->validitySecs, 60);
    EXPECT_EQ(notify->validityMs, 60000u);
    // Both sides are parsed before comparing, so key order and spacing do not matter. The location
    // goes whole into uri, while the address block keeps an empty address and port 0.
    EXPECT_EQ(nlohmann::json::parse(notify->service.serialize(-1)),
              nlohmann::json::parse(R"({"id":"dev-1","type":"_vklkoravelcore._tcp","name":"SSDP Device",
                  "address":{"address":"","port":0},"uri":"http://10.0.0.7:8080/talkgroups",
                  "configurationVersion":3})"));
}

TEST(SsdpNotify, HeaderVariants) {
    struct Case {
        const char* what;
        std::string datagram;
        const char* sender;
        std::string id;
        std::uint32_t version;
        std::string uri;
        std::int64_t validitySecs;
        // The seconds times 1000, held at 2147483647: 120 s gives 120000, but the 20-digit max-age
        // saturates at INT64_MAX seconds and hits the millisecond clamp.
        std::uint64_t validityMs;
    };
    const std::string loc = "http://10.0.0.7:8080/talkgroups";
    // HOST, 60 others, id, version and LOCATION: 64 fields.
    std::string sixtyOthers;
    for (int i = 0; i < 60; ++i) {
        sixtyOthers += "X-OTHER-" + std::to_string(i) + ": x\r\n";
    }
    // A max-age that is absent, zero or not a number falls back to 900 s. A version too large
    // saturates: 5000000000 becomes 4294967295, where wrapping would give 705032704. The start
    // line needs its CR LF, but later lines may end in LF alone. The byte ff cannot occur in UTF-8
    // and becomes ef bf bd, the encoding of U+FFFD.
    const Case cases[] = {
        {"no CACHE-CONTROL: 900 s", notifyWith(kDevice), "10.0.0.7", "dev-1", 3, loc, 900, 900000},
        {"max-age 0: 900 s", notifyWith(kDevice + "CACHE-CONTROL: max-age=0\r\n"), "10.0.0.7", "dev-1", 3, loc, 900,
         900000},
        {"max-age not a number: 900 s", notifyWith(kDevice + "CACHE-CONTROL: no-cache\r\n"), "10.0.0.7", "dev-1", 3,
         loc, 900, 900000},
        {"quoted max-age among others", notifyWith(kDevice + "Cache-Control: private, MAX-AGE = \"120\"\r\n"),
         "10.0.0.7", "dev-1", 3, loc, 120, 120000},
        {"max-age beyond the int32 range of ms is clamped",
         notifyWith(kDevice + "CACHE-CONTROL: max-age=99999999999999999999\r\n"), "10.0.0.7", "dev-1", 3, loc,
         INT64_MAX, 2147483647},
        {"lower-case names", notifyWith("x-koravel-id: dev-1\r\nx-koravel-cv: 3\r\nlocation: " + loc + "\r\n"),
         "10.0.0.7", "dev-1", 3, loc, 900, 900000},
        {"lower-case start line", "notify * http/1.1\r\n" + kDevice + "\r\n", "10.0.0.7", "dev-1", 3, loc, 900, 900000},
        {"the last of repeated fields counts",
         notifyWith(kDevice + "X-KORAVEL-CV: 9\r\nLOCATION: http://10.0.0.7/second\r\n"), "10.0.0.7", "dev-1", 9,
         "http://10.0.0.7/second", 900, 900000},
        {"version from leading digits",
         notifyWith("X-KORAVEL-ID: d\r\nX-KORAVEL-CV: 12abc\r\nLOCATION: " + loc + "\r\n"), "10.0.0.7", "d", 12, loc,
         900, 900000},
        {"version beyond uint32 saturates",
         notifyWith("X-KORAVEL-ID: d\r\nX-KORAVEL-CV: 5000000000\r\nLOCATION: " + loc + "\r\n"), "10.0.0.7", "d",
         4294967295u, loc, 900, 900000},
        {"no blank line: complete lines count", "NOTIFY * HTTP/1.1\r\n" + kDevice, "10.0.0.7", "dev-1", 3, loc, 900,
         900000},
        {"bare LF lines", "NOTIFY * HTTP/1.1\r\nX-KORAVEL-ID: dev-1\nX-KORAVEL-CV: 3\nLOCATION: " + loc + "\n\n",
         "10.0.0.7", "dev-1", 3, loc, 900, 900000},
        {"the 64th field is read", notifyWith(sixtyOthers + kDevice), "10.0.0.7", "dev-1", 3, loc, 900, 900000},
        {"IPv6 location from its sender",
         notifyWith("X-KORAVEL-ID: d6\r\nX-KORAVEL-CV: 1\r\nLOCATION: https://[fd00::7]/tg\r\n"), "fd00::7", "d6", 1,
         "https://[fd00::7]/tg", 900, 900000},
        {"IPv4-mapped sender", notifyWith(kDevice), "::ffff:10.0.0.7", "dev-1", 3, loc, 900, 900000},
        {"invalid UTF-8 in the id is replaced",
         notifyWith("X-KORAVEL-ID: d\xff\r\nX-KORAVEL-CV: 1\r\nLOCATION: " + loc + "\r\n"), "10.0.0.7", "d\xef\xbf\xbd",
         1, loc, 900, 900000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto notify = read(c.datagram, c.sender);
        // Ends the test here on a failure, since the lines below would dereference an empty
        // optional.
        ASSERT_TRUE(notify);
        EXPECT_EQ(notify->service.id, c.id);
        EXPECT_EQ(notify->service.configurationVersion, c.version);
        EXPECT_EQ(notify->service.uri, c.uri);
        EXPECT_EQ(notify->validitySecs, c.validitySecs);
        EXPECT_EQ(notify->validityMs, c.validityMs);
        EXPECT_NE(notify->service.serialize(-1), "{}");
        // The address its entry belongs to: a mapped sender is the IPv4 one.
        const std::string sender = c.sender;
        EXPECT_EQ(notify->sender, sender.starts_with("::ffff:") ? sender.substr(7) : sender);
    }
}

TEST(SsdpNotify, IgnoresSilentlyWhatIsNotAKoravelNotify) {
    const std::string loc = "LOCATION: http://10.0.0.7/tg\r\n";
    // HOST, 61 others, id and version: LOCATION is the 65th field.
    std::string sixtyOneOthers;
    for (int i = 0; i < 61; ++i) {
        sixtyOneOthers += "X-OTHER-" + std::to_string(i) + ": x\r\n";
    }
    // The malformed-line rows put LOCATION after the bad line, so they show that it is not picked
    // up from there. The unterminated row differs from the accepted "no blank line" case only in
    // the line end after LOCATION: without it the field does not count.
    const struct {
        const char* what;
        std::string datagram;
    } cases[] = {
        {"empty", ""},
        {"search request", "M-SEARCH * HTTP/1.1\r\n" + kDevice + "\r\n"},
        {"start without its space", "NOTIFY*HTTP/1.1\r\n" + kDevice + "\r\n"},
        {"no CR LF at all", "NOTIFY * HTTP/1.1\nX-KORAVEL-ID: d\nX-KORAVEL-CV: 3\nLOCATION: http://10.0.0.7/tg\n\n"},
        {"no id", notifyWith("X-KORAVEL-CV: 3\r\n" + loc)},
        {"empty id", notifyWith("X-KORAVEL-ID:\r\nX-KORAVEL-CV: 3\r\n" + loc)},
        {"no version", notifyWith("X-KORAVEL-ID: d\r\n" + loc)},
        {"version 0", notifyWith("X-KORAVEL-ID: d\r\nX-KORAVEL-CV: 0\r\n" + loc)},
        {"negative version", notifyWith("X-KORAVEL-ID: d\r\nX-KORAVEL-CV: -4\r\n" + loc)},
        {"version not a number", notifyWith("X-KORAVEL-ID: d\r\nX-KORAVEL-CV: v3\r\n" + loc)},
        {"no location", notifyWith("X-KORAVEL-ID: d\r\nX-KORAVEL-CV: 3\r\n")},
        {"location after a malformed line",
         notifyWith("X-KORAVEL-ID: d\r\nX-KORAVEL-CV: 3\r\nno colon here\r\n" + loc)},
        {"location after a name with a blank",
         notifyWith("X-KORAVEL-ID: d\r\nX-KORAVEL-CV: 3\r\nBAD NAME: x\r\n" + loc)},
        {"location as the 65th field", notifyWith(sixtyOneOthers + kDevice)},
        {"location on an unterminated last line",
         "NOTIFY * HTTP/1.1\r\nX-KORAVEL-ID: d\r\nX-KORAVEL-CV: 3\r\nLOCATION: http://10.0.0.7/tg"},
    };
    // The reader is not handed the recorder, so it must exist before the first call. One recorder
    // spans the whole loop, so a line from any row fails the check at the end.
    testsupport::RecordingLogger log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(read(c.datagram));
    }
    EXPECT_TRUE(log.lines().empty());
}

// Id and version are valid in these rows, so the refusal comes from comparing LOCATION with the
// sender. A host name is refused too, as the sender is known only by its address.
TEST(SsdpNotify, RefusesALocationOnAnotherHost) {
    const std::vector<unsigned char> device = senderRecord("10.0.0.7");
    const struct {
        const char* what;
        const char* location;
        std::vector<unsigned char> sender;
    } cases[] = {
        {"another address", "http://10.0.0.8/tg", senderRecord("10.0.0.7")},
        {"a host name", "http://koravel.local/tg", senderRecord("10.0.0.7")},
        {"the same host in another family", "http://[fd00::7]/tg", senderRecord("10.0.0.7")},
        {"no URL", "/talkgroups", senderRecord("10.0.0.7")},
        {"no sender record", "http://10.0.0.7/tg", {}},
        {"a sender record cut short", "http://10.0.0.7/tg",
         std::vector<unsigned char>(device.begin(), device.begin() + 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh recorder for each row, so that the count of exactly one line applies to that row
        // alone.
        testsupport::RecordingLogger log;
        const std::string datagram =
            notifyWith("X-KORAVEL-ID: dev-1\r\nX-KORAVEL-CV: 3\r\nLOCATION: " + std::string(c.location) + "\r\n");
        EXPECT_FALSE(readSsdpNotify(bytesOf(datagram), c.sender, kSsdpOwner));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, ILogger::kDebug);
        EXPECT_EQ(log.lines()[0].tag, "DiscoveryManager");
        EXPECT_NE(log.lines()[0].message.find(c.location), std::string::npos);
    }
}

// Only a version above the known one counts as new; an equal or lower one is a refresh, and a null
// service is new whatever the version.
TEST(SsdpNotify, ServiceChangeByVersion) {
    ConfigurationObjects::PlatformDiscoveredService known;
    known.configurationVersion = 3;
    using Discovery::KoravelServiceChange;
    EXPECT_EQ(Discovery::koravelServiceChange(nullptr, 3), KoravelServiceChange::kNew);
    EXPECT_EQ(Discovery::koravelServiceChange(&known, 2), KoravelServiceChange::kRefresh);
    EXPECT_EQ(Discovery::koravelServiceChange(&known, 3), KoravelServiceChange::kRefresh);
    EXPECT_EQ(Discovery::koravelServiceChange(&known, 4), KoravelServiceChange::kNewVersion);
    // The top of the uint32 range guards the comparison: read as signed, 4294967295 would be -1
    // and version 1 would wrongly look newer.
    known.configurationVersion = 4294967295u;
    EXPECT_EQ(Discovery::koravelServiceChange(&known, 1), KoravelServiceChange::kRefresh);
}

}  // namespace
