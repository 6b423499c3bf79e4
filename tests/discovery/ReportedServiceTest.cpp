/*
 * Checks three steps of handling a reported service: its JSON gives a kind and fills a service
 * record, the kind and record give the list of fetches, and the completed fetches are folded into
 * one outcome. The steps are joined by the bit of each planned fetch, which is also the first
 * argument of complete(): 1 makes up a Koravel interrogation by itself, 2 and 4 together a
 * Trellisware one. Statuses and bodies are passed in by hand, so no server is involved. Log lines
 * are part of what is checked, so a recorder is created before the calls that should write them.
 */
#include <gtest/gtest.h>

#include <string>

#include "discovery/ReportedService.h"
#include "foundation/RecordingLogger.h"

namespace {

using Discovery::InterrogationProgress;
using Discovery::ServiceKind;
using Outcome = InterrogationProgress::Outcome;

// A made-up address with no object behind it; the expected refusal lines begin with it as
// {0x9abc}.
const void* const kReportOwner = reinterpret_cast<const void*>(0x9abc);

TEST(ReportedService, ReadsTheTwoSupportedKinds) {
    ConfigurationObjects::PlatformDiscoveredService service;
    // The scheme is in capitals on purpose: HTTPS must switch TLS on just as https would, while
    // the URI is kept as it was written.
    EXPECT_EQ(Discovery::readReportedService(
                  R"({"id": "k1", "type": "_vklkoravelcore._tcp", "uri": "HTTPS://10.0.0.7/tg"})", service, kReportOwner),
              ServiceKind::kKoravel);
    const auto koravel = Discovery::interrogationFetches(ServiceKind::kKoravel, service);
    ASSERT_EQ(koravel.size(), 1u);
    EXPECT_EQ(koravel[0].bit, 1u);
    EXPECT_EQ(koravel[0].path, "HTTPS://10.0.0.7/tg");
    // The whole URI travels in path, so host and port stay unset for this kind.
    EXPECT_EQ(koravel[0].host, "");
    EXPECT_EQ(koravel[0].port, 0);
    EXPECT_TRUE(koravel[0].useTls && koravel[0].clientCertificate && koravel[0].koravelTlsSettings);

    // Changing the scheme alone must clear all three flags: the || under EXPECT_FALSE fails if
    // even one is still set.
    service.uri = "http://10.0.0.7/tg";
    const auto plain = Discovery::interrogationFetches(ServiceKind::kKoravel, service);
    EXPECT_FALSE(plain[0].useTls || plain[0].clientCertificate || plain[0].koravelTlsSettings);

    // The record is reused and still holds the Koravel URI, which must not leak into the fetches
    // of the new kind. The reported port 80 is not used either: both fetches go to 443.
    EXPECT_EQ(Discovery::readReportedService(
                  R"({"id": "t1", "type": "_cheetahs._tcp", "address": {"address": "10.1.1.9", "port": 80}})", service,
                  kReportOwner),
              ServiceKind::kTrellisware);
    const auto trellisware = Discovery::interrogationFetches(ServiceKind::kTrellisware, service);
    ASSERT_EQ(trellisware.size(), 2u);
    for (const auto& fetch : trellisware) {
        EXPECT_EQ(fetch.host, "10.1.1.9");
        EXPECT_EQ(fetch.port, 443);
        EXPECT_TRUE(fetch.useTls && fetch.clientCertificate);
        EXPECT_FALSE(fetch.koravelTlsSettings);
    }
    EXPECT_EQ(trellisware[0].bit, 2u);
    EXPECT_EQ(trellisware[0].path, "/raw/tww/configuration");
    EXPECT_EQ(trellisware[1].bit, 4u);
    EXPECT_EQ(trellisware[1].path, "/raw/voice_gateway/configuration");
}

TEST(ReportedService, Refusals) {
    const struct {
        // Text that does not parse is an error, while readable JSON of an unsupported type is a
        // warning. A missing type counts as unsupported and is quoted as ''.
        const char* json;
        std::int32_t level;
        const char* line;
    } cases[] = {
        {"", ILogger::kError, "{0x9abc} platformServiceRediscovered failed to parse notification information"},
        {"{\"type\": ", ILogger::kError,
         "{0x9abc} platformServiceRediscovered failed to parse notification information"},
        {"{}", ILogger::kWarning, "{0x9abc} platformServiceRediscovered does not support ''"},
        {R"({"type": "_http._tcp"})", ILogger::kWarning,
         "{0x9abc} platformServiceRediscovered does not support '_http._tcp'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // A new recorder for each case, so a line written by an earlier one cannot satisfy the
        // check.
        testsupport::RecordingLogger log;
        ConfigurationObjects::PlatformDiscoveredService service;
        EXPECT_FALSE(Discovery::readReportedService(c.json, service, kReportOwner));
        EXPECT_TRUE(log.has(c.level, "DiscoveryManager", c.line));
    }
}

TEST(ReportedService, InterrogationOutcomes) {
    testsupport::RecordingLogger log;
    InterrogationProgress koravel;
    EXPECT_EQ(koravel.complete(1, 200, "{\"talkGroups\": []}"), Outcome::kSucceeded);
    EXPECT_EQ(koravel.firstDocument(), "{\"talkGroups\": []}");
    EXPECT_TRUE(log.has(ILogger::kDebug, "DiscoveryManager", "koravel interrogation succeeded"));

    InterrogationProgress emptyBody;
    // Status 200 is not enough: an empty body fails the interrogation.
    EXPECT_EQ(emptyBody.complete(1, 200, ""), Outcome::kFailed);
    EXPECT_TRUE(log.has(ILogger::kError, "DiscoveryManager", "koravel interrogation failed"));

    // Either order: one outcome, at the second completion, configuration first.
    for (const bool gatewayFirst : {false, true}) {
        SCOPED_TRACE(gatewayFirst ? "gateway first" : "configuration first");
        InterrogationProgress trellisware;
        // Documents are filed by bit and not by arrival. With the gateway first, "G" comes in
        // under bit 4 and is still the second document.
        EXPECT_EQ(gatewayFirst ? trellisware.complete(4, 200, "G") : trellisware.complete(2, 200, "C"),
                  Outcome::kPending);
        EXPECT_EQ(gatewayFirst ? trellisware.complete(2, 200, "C") : trellisware.complete(4, 200, "G"),
                  Outcome::kSucceeded);
        EXPECT_EQ(trellisware.firstDocument(), "C");
        EXPECT_EQ(trellisware.secondDocument(), "G");
    }

    testsupport::RecordingLogger failures;
    InterrogationProgress notFound;
    // A 404 on the first fetch leaves the outcome pending and logs nothing. The later 200 cannot
    // rescue it: the failure is returned, and logged once, when the second bit arrives.
    EXPECT_EQ(notFound.complete(2, 404, "missing"), Outcome::kPending);
    EXPECT_EQ(failures.count("trellisware interrogation failed"), 0u);
    EXPECT_EQ(notFound.complete(4, 200, "G"), Outcome::kFailed);
    EXPECT_EQ(failures.count("trellisware interrogation failed"), 1u);
}

}  // namespace
