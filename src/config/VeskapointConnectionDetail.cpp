/*
 * Holds one table of the keys a relay link's connection detail can carry and puts it to two uses:
 * writing a filled record as JSON, and entering the same keys with their meanings in the record
 * catalog. Each entry pairs a key with a member of the record, and the conditional ones also carry
 * a predicate that reads a flag from that record. Whoever fills the record must set the flag along
 * with the value, since the value alone does not make the key appear. The order of the entries is
 * part of the output, so a new key belongs where hosts should see it.
 */
#include "config/VeskapointConnectionDetail.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using LinkDetail = VeskapointConnectionDetail;

// The meaning of "reason" names these numbers.
static_assert(cdrNetworkNotAvailable == 1 && cdrPausing == 2 && cdrStoppingOrEnded == 3 && cdrNoAddress == 4 &&
              cdrConnectTimedOut == 5 && cdrConnectFailed == 6 && cdrTlsFailed == 7);

// clang-format off
constexpr auto kVeskapointConnectionDetailSchema = recordSchema<LinkDetail>(
    notReadField("internalId", &LinkDetail::internalId)
        .means("The relay link's identifier."),
    notReadField("host", &LinkDetail::host)
        .means("The host of the relay member the link uses (its active target)."),
    notReadField("port", &LinkDetail::port)
        .means("That target's port."),
    notReadField("protocol", &LinkDetail::protocol)
        .means("That target's transport: \"tcp\", \"wss\", \"quic\" or \"(unknown)\"."),
    notReadField("path", &LinkDetail::path)
        .means("That target's path."),
    notReadField("msToNextConnectionAttempt", &LinkDetail::msToNextConnectionAttempt)
        .writtenWhen([](const LinkDetail& d) { return d.withMsToNextConnectionAttempt; })
        .means("How long the link waits before its next attempt, in milliseconds: the pause (reason 2), or 0 "
               "while it waits for the network (reason 1). Written with onVpLeafPausingConnectionAttempt, and as "
               "0 with onVpLeafDisconnected when a wait for the network ended with the link stopping or the "
               "network still down."),
    notReadField("reason", &LinkDetail::reason)
        .writtenWhen([](const LinkDetail& d) { return d.withReason; })
        .means("Why the link pauses or went down: 1 the network is not available, 2 a pause before the next "
               "connection attempt, 3 the link is stopping or its connection ended, 4 no usable address for the "
               "relay's host, 5 the TCP connection timed out, 6 the TCP connection failed, 7 the TLS set-up or "
               "handshake failed. Written with onVpLeafPausingConnectionAttempt (1 or 2) and "
               "onVpLeafDisconnected."),
    notReadField("connectMs", &LinkDetail::connectMs)
        .writtenWhen([](const LinkDetail& d) { return d.withConnectMs; })
        .means("How long the connection to the relay took to open, in milliseconds. Written with "
               "onVpLeafConnected."),
    notReadField("rtMs", &LinkDetail::rtMs)
        .writtenWhen([](const LinkDetail& d) { return d.withRoundtrip; })
        .means("The round trip to the relay, in milliseconds. Written, with \"rating\" and "
               "\"serverProcessingMs\", with onVpLeafRoundtripReport, whose arguments repeat it and the rating."),
    notReadField("rating", &LinkDetail::rating)
        .writtenWhen([](const LinkDetail& d) { return d.withRoundtrip; })
        .means("The round trip rated from 100 (under 2 ms) down to 1 (100 ms or more). Written with "
               "onVpLeafRoundtripReport."),
    notReadField("serverProcessingMs", &LinkDetail::serverProcessingMs)
        .writtenWhen([](const LinkDetail& d) { return d.withRoundtrip; })
        .means("How long the relay took to answer once the request reached it, in milliseconds; -1 when the "
               "relay did not say. Written with onVpLeafRoundtripReport."));
// clang-format on

}  // namespace

// Builds the inner object first and then wraps it. A record with withReason set, reason
// cdrConnectTimedOut and the other flags false gives the five link keys followed by "reason" 5,
// without connectMs, rtMs or rating.
void VeskapointConnectionDetail::writeWrapped(nlohmann::ordered_json& target) const {
    // An ordered_json keeps its keys in insertion order, whereas a plain nlohmann::json would sort
    // them by name and lose the order of the table.
    nlohmann::ordered_json detail = nlohmann::ordered_json::object();
    kVeskapointConnectionDetailSchema.writeMembersInOrder(detail, *this);
    // Whatever the target held before is discarded, so the wrapper key becomes its sole member.
    target = nlohmann::ordered_json::object();
    target["veskapointConnectionDetail"] = std::move(detail);
}

void describeVeskapointConnectionDetailRecords(RecordCatalog& catalog) {
    // Describes the same table that writeWrapped writes from, so a key added or moved there
    // changes the description as well.
    kVeskapointConnectionDetailSchema.describeTo(
        catalog, "VeskapointConnectionDetail",
        "The extra text of the relay link events onVpLeafPausingConnectionAttempt, onVpLeafConnecting, "
        "onVpLeafConnected and onVpLeafDisconnected, and the detail of onVpLeafRoundtripReport, as "
        "{\"veskapointConnectionDetail\": {...}}. Unlike the other records, its keys come in the order of this "
        "table: the link's five keys, then those of the event.");
}

}  // namespace ConfigurationObjects
