// Blobs, raw payloads, application RTP and presence descriptors of a group,
// sent (the datagrams checked byte by byte) and received through the packet
// entry (what reaches the group's events).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/RecordingLogger.h"
#include "foundation/Uuid.h"
#include "group/GroupTestSupport.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpLayout.h"
#include "group/RtpPacket.h"
#include "group/RtpTrafficLog.h"

namespace {

using grouptest::Bytes;
using grouptest::FakeGroupEngine;
using nlohmann::json;

// The braces matter: tests compare this text as it stands with what Utils::uuidBytesToString and
// the events' JSON give back.
constexpr const char* kOtherNode = "{11111111-2222-3333-4444-555555555555}";

// Builds the configuration text of a group of the given type with id "p"; a test passes only what
// differs from these defaults.
std::string group(int type, const json& patch = json::object()) {
    json record = {
        {"type", type},
        {"id", "p"},
        {"rx", {{"address", "127.0.0.1"}, {"port", 7100}}},
        {"tx", {{"address", "127.0.0.1"}, {"port", 7100}}},
        {"timeline", {{"enabled", false}}},
        {"audio", {{"outputId", -1}}},
        {"txAudio", {{"encoder", 1}}},
    };
    // merge_patch descends into objects and replaces other values: {"presence": {"intervalSecs":
    // 30}} adds a section and leaves "rx" alone, while {"id": "q"} replaces "p". A null in the
    // patch would remove its key.
    record.merge_patch(patch);
    return record.dump();
}

// Adds no terminating NUL; a test that wants one on the wire appends it itself. The length comes
// from the string, so a NUL inside the text is kept.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Each test gets its own engine and log and works on one group at a time through group_. A test
// that needs a second group disposes the first, then joins the next, which overwrites the pointer.
class GroupPayloadsTest : public ::testing::Test {
protected:
    // Disposes the group that group_ names at the end, so a test that disposes one midway has to
    // join another before it finishes.
    void TearDown() override { engine_.dispose(group_); }

    // Brings a group to the state in which it can send: created, joined, and told that its main
    // connection is up. Joining goes through engine_.run(), while the connection is reported from
    // the test's own thread as a transport would do it.
    void joinConnected(int type, const json& patch = json::object()) {
        group_ = engine_.makeGroup(group(type, patch));
        ASSERT_NE(group_, nullptr);
        engine_.run([&] { group_->join(); });
        group_->onPacketReceiverConnected(Group::ckMain);
        engine_.drain();
        // Drops the events of joining and connecting, so tests can compare exact event lists. The
        // datagrams stay: a presence group's first announcement is still in sent().
        engine_.events.clear();
    }

    // Returns everything the current group's main connection has sent so far, not just what is new
    // since the last call. Tests therefore look at back() or compare counts. Draining first lets
    // queued sends reach the connection.
    std::vector<Bytes> sent() {
        engine_.drain();
        return engine_.mainConnection()->datagrams();
    }

    // A datagram as the transport hands it to the group.
    void receive(const Bytes& datagram, std::uint64_t kind = Group::ckMain) {
        // Takes the same entry as real traffic, on the caller's thread; the drain after it lets
        // the group finish, so a test can check events and log lines straight away.
        group_->onPacketReceived(
            kind, RefPtr<ReferencedBuffer>::adopt(engine_.allocatePacketBuffer(datagram.data(), datagram.size())));
        engine_.drain();
    }

    // A blob header from `source` to `target` (null: every node).
    static Bytes blobHeader(std::uint8_t payloadType, const std::string& source, const std::uint8_t* target) {
        std::uint8_t sourceBytes[16];
        Utils::uuidFromString(source.c_str(), sourceBytes);
        Bytes header(Rtp::kBlobHeaderLength);
        // Writes the header alone. Callers append the payload, and a header sent without one is a
        // blob with no bytes.
        Rtp::writeBlobHeader(payloadType, sourceBytes, target, header.data());
        return header;
    }

    // Declared before engine_, so it is constructed first and outlives the engine, including
    // whatever the engine does while it is destroyed.
    testsupport::RecordingLogger log_;
    FakeGroupEngine engine_;
    Group* group_ = nullptr;
};

// The group type decides the wire form. Type 1 wraps the blob in an RTP packet whose header
// extension carries payload type, source and target; type 2 puts the blob header directly before
// the payload, with no RTP around it.
TEST_F(GroupPayloadsTest, BlobsTravelInRtpWithTheBlobExtensionOrBehindTheBlobHeader) {
    joinConnected(1);
    const Bytes payload = text("hello blob");
    // Two payload types are in play: "payloadType" describes the blob and travels in the blob
    // header, while "pt" under "rtpHeader" is that of the RTP packet around it.
    const std::string info =
        json{{"payloadType", 300}, {"target", kOtherNode}, {"rtpHeader", {{"pt", 66}, {"ssrc", 9}, {"seq", 4}}}}
            .dump();
    engine_.run([&] { EXPECT_TRUE(group_->sendBlob(payload.data(), payload.size(), info.c_str(), false)); });
    std::vector<Bytes> datagrams = sent();
    ASSERT_EQ(datagrams.size(), 1u);
    Rtp::RtpLayout layout;
    ASSERT_TRUE(Rtp::parseRtpLayout(datagrams[0].data(), datagrams[0].size(), layout));
    EXPECT_EQ(layout.payloadType, 66);
    EXPECT_EQ(layout.ssrc, 9u);
    EXPECT_EQ(layout.sequence, 4);
    Rtp::ParsedBlobExtension blob;
    ASSERT_EQ(Rtp::readBlobExtension(datagrams[0].size(), datagrams[0].data(), blob), 2);
    // The field on the wire is one byte: 300 is 0x12C, so 0x2C, or 44, arrives.
    EXPECT_EQ(blob.payloadType, 300 & 0xFF);
    EXPECT_EQ(std::memcmp(blob.sourceNodeId, engine_.nodeIdBytes(), 16), 0);
    std::string target;
    Utils::uuidBytesToString(blob.targetNodeId, target);
    EXPECT_EQ(target, kOtherNode);
    // headerLength covers the extension too, so what follows it must be the payload and nothing
    // else.
    EXPECT_EQ(Bytes(datagrams[0].begin() + static_cast<long>(layout.headerLength), datagrams[0].end()), payload);
    const auto sentEvents = engine_.events.named("onGroupBlobSent");
    ASSERT_EQ(sentEvents.size(), 1u);
    // The event hands back the caller's own info, so "payloadType" is still 300 here although the
    // wire carried 44.
    EXPECT_EQ(json::parse(sentEvents[0].json)["params"], json::parse(info));
    engine_.dispose(group_);

    joinConnected(2);
    // A presence group announces itself as it connects, so its connection has already sent
    // something. The blob is checked as one datagram more than this count.
    const std::size_t announcements = sent().size();
    engine_.run([&] { group_->sendBlob(payload.data(), payload.size(), R"({"payloadType":5})", false); });
    datagrams = sent();
    ASSERT_EQ(datagrams.size(), announcements + 1);
    ASSERT_EQ(datagrams.back().size(), Rtp::kBlobHeaderLength + payload.size());
    ASSERT_TRUE(Rtp::readBlobHeader(datagrams.back().data(), datagrams.back().size(), blob));
    EXPECT_EQ(blob.payloadType, 5);
    // An info without "target" gives the null id, which addresses every node.
    EXPECT_TRUE(Utils::isNullUuid(blob.targetNodeId));
}

// For an audio group the return value does not tell whether the blob went out: each refused info
// below still returns true, and the failure shows in the event and the log line.
TEST_F(GroupPayloadsTest, BlobSendsThatCannotGoReportFailureButReturnTrue) {
    joinConnected(1);
    const Bytes payload = text("x");
    // Pairs an info text with part of the line it must cause. 194 is chosen because its low 7 bits
    // are 66, the group's usual type: a mask instead of a range check would let it pass as a valid
    // blob.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {json{{"txnTimeoutSecs", 5}, {"target", kOtherNode}}.dump(),
         "failed to send blob - transaction in effect but no transaction ID"},
        {json{{"txnTimeoutSecs", 5}, {"txnId", "t1"}}.dump(),
         "failed to send blob - transaction in effect but no target"},
        {json{{"rtpHeader", nullptr}}.dump(), "failed to send blob on group 'p' - invalid payload type -1"},
        // Beyond the header's 7 bits: never cut to another type.
        {json{{"rtpHeader", {{"pt", 128}}}}.dump(), "failed to send blob on group 'p' - invalid payload type 128"},
        {json{{"rtpHeader", {{"pt", 66 + 128}}}}.dump(), "invalid payload type 194"},
        // Not JSON: no payload type either, and the warning says why.
        {"{\"rtpHeader\":", "invalid payload type -1 (\"rtpHeader\" \"pt\" is 0 to 127, normally the group's "
                             "\"blobRtpPayloadType\" 66)"},
        {json{{"target", "not a node"}, {"rtpHeader", {{"pt", 66}}}}.dump(), "failed to send blob - target"},
    };
    for (const auto& [info, line] : cases) {
        SCOPED_TRACE(info);
        engine_.events.clear();
        engine_.run([&] { EXPECT_TRUE(group_->sendBlob(payload.data(), payload.size(), info.c_str(), false)); });
        EXPECT_EQ(engine_.events.names(), std::vector<std::string>{"onGroupBlobSendFailed"});
        EXPECT_TRUE(log_.mentions(line));
    }
    // The refusals come before anything reaches the connection, and an audio group sends no
    // announcements that could be mixed in here.
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log_.has(ILogger::kWarning, "Group",
                         "sendGroupBlob (BlobInfo) on group 'p': the text is not JSON (13 bytes, unexpected end of "
                         "text)"));
    // The highest type and the lowest still go.
    for (const int pt : {127, 0}) {
        // 127 is the largest value 7 bits hold. 0 is a real type and must not be taken for a
        // missing one, which is reported as -1 above.
        const std::string info = json{{"rtpHeader", {{"pt", pt}}}}.dump();
        engine_.run([&] { EXPECT_TRUE(group_->sendBlob(payload.data(), payload.size(), info.c_str(), false)); });
        const std::vector<Bytes> datagrams = sent();
        ASSERT_FALSE(datagrams.empty());
        Rtp::RtpLayout layout;
        ASSERT_TRUE(Rtp::parseRtpLayout(datagrams.back().data(), datagrams.back().size(), layout));
        EXPECT_EQ(layout.payloadType, pt);
    }
    engine_.dispose(group_);

    // Raw groups send no blobs; audio groups no raw payloads unless
    // forwarded.
    joinConnected(3);
    // Here the return value does differ: a group type that cannot carry blobs refuses the call
    // with false.
    engine_.run([&] { EXPECT_FALSE(group_->sendBlob(payload.data(), payload.size(), "{}", false)); });
    // The two spaces before the dash are part of the logged text and have to stay for the match.
    EXPECT_TRUE(log_.mentions("failed to send blob  - not an audio or presence group"));
    engine_.dispose(group_);
    joinConnected(1);
    // The last argument marks the payload as forwarded, which is what lets an audio group send it.
    // The unreadable info of the second call does not stop the send: it costs a warning, and the
    // event carries empty params.
    engine_.run([&] {
        EXPECT_FALSE(group_->sendRaw(payload.data(), payload.size(), "{\"a\":1}", false));
        EXPECT_TRUE(group_->sendRaw(payload.data(), payload.size(), "not json", true));
    });
    EXPECT_EQ(engine_.events.names(), (std::vector<std::string>{"onGroupRawSendFailed", "onGroupRawSent"}));
    EXPECT_EQ(json::parse(engine_.events.named("onGroupRawSent")[0].json), json::parse(R"({"params":{}})"));
    EXPECT_TRUE(log_.mentions("sendGroupRaw on group 'p': the text is not JSON (8 bytes, syntax error at byte offset"));
    // Only the forwarded payload went out, byte for byte, with no header added.
    EXPECT_EQ(sent(), std::vector<Bytes>{payload});
}

TEST_F(GroupPayloadsTest, ReceivedBlobsAreDeliveredWhenMeantForThisNode) {
    joinConnected(2);
    const Bytes payload = text("for you");
    Bytes datagram = blobHeader(9, kOtherNode, nullptr);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    receive(datagram);
    Bytes forOther = blobHeader(9, kOtherNode, engine_.nodeIdBytes());
    // Inverts one byte within the target id, which was this node's own. The target is then a near
    // miss, so a comparison of only part of the id would wrongly deliver it.
    forOther[19] ^= 0xFF;
    forOther.insert(forOther.end(), payload.begin(), payload.end());
    receive(forOther);
    receive(blobHeader(9, kOtherNode, nullptr));

    const auto received = engine_.events.named("onGroupBlobReceived");
    ASSERT_EQ(received.size(), 1u) << "one for every node; none for another node; none without bytes";
    const json info = json::parse(received[0].json);
    EXPECT_EQ(info["source"], kOtherNode);
    // The size counts the payload without the blob header.
    EXPECT_EQ(info["size"], payload.size());
    EXPECT_EQ(info["payloadType"], 9);
    EXPECT_EQ(received[0].bytes, payload);
    EXPECT_TRUE(log_.mentions("no blob bytes in processAsBlob"));
    // The source node was unknown until now, and a blob from it does not count as presence: only
    // descriptors make a node discovered.
    EXPECT_TRUE(engine_.events.named("onGroupNodeDiscovered").empty());
}

TEST_F(GroupPayloadsTest, ApplicationRtpIsSentAsGivenAndDeliveredForRegisteredTypes) {
    joinConnected(1);
    const Bytes payload = text("app");
    // Three outcomes: a valid header is sent, text that cannot be parsed returns false, and a type
    // beyond 7 bits returns true but sends nothing. One datagram is therefore expected from three
    // calls.
    engine_.run([&] {
        EXPECT_TRUE(group_->sendRtp(payload.data(), payload.size(), R"({"pt":101,"marker":true,"seq":5,"ssrc":6,"ts":7})"));
        EXPECT_FALSE(group_->sendRtp(payload.data(), payload.size(), "{"));
        EXPECT_TRUE(group_->sendRtp(payload.data(), payload.size(), R"({"pt":128})"));
    });
    EXPECT_TRUE(log_.mentions("failed to send rtp on group 'p' - invalid payload type 128 (\"pt\" is 0 to 127)"));
    std::vector<Bytes> datagrams = sent();
    ASSERT_EQ(datagrams.size(), 1u);
    Rtp::RtpLayout layout;
    ASSERT_TRUE(Rtp::parseRtpLayout(datagrams[0].data(), datagrams[0].size(), layout));
    EXPECT_EQ(layout.payloadType, 101);
    EXPECT_TRUE(layout.marker);
    EXPECT_EQ(layout.sequence, 5);
    EXPECT_FALSE(layout.hasExtension);
    EXPECT_TRUE(log_.mentions("failed to send rtp - cannot deserialize json"));

    // Received: an unregistered type is audio (not delivered), a registered
    // one is delivered with its header; our own SSRC is an echo.
    RtpPacket packet;
    ASSERT_TRUE(packet.buildSkeleton(0, payload.data(), payload.size()));
    // The extension length must match the 0 given to buildSkeleton. The values are type 101, no
    // marker, SSRC 1234, sequence 8 and timestamp 99, as the delivered JSON repeats them below.
    ASSERT_TRUE(packet.buildHeader(101, false, 1234, 8, 99, nullptr, 0, 0));
    const Bytes wire(packet.data(), packet.data() + packet.size());
    receive(wire);
    EXPECT_TRUE(engine_.events.named("onGroupRtpReceived").empty());
    engine_.run([&] { group_->registerPayloadId(101); });
    // The identical datagram, sequence number included, now takes the other path: registration
    // alone decides between audio and delivery to the application.
    receive(wire);
    const auto delivered = engine_.events.named("onGroupRtpReceived");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(json::parse(delivered[0].json), json::parse(R"({"pt":101,"marker":false,"seq":8,"ssrc":1234,"ts":99})"));
    EXPECT_EQ(delivered[0].bytes, payload);
    // The unregistered type was audio of a codec the group does not have:
    // reported at once. Not RTP at all within the next 30 s: counted only.
    EXPECT_EQ(log_.count("cannot locate decoder for payload type 101"), 1u);
    // Two and three bytes are shorter than RTP's fixed header of 12 bytes, so neither can be
    // parsed as RTP.
    receive(text("no"));
    receive(text("no!"));
    const auto reports = engine_.events.named("onGroupHealthReport");
    // The one report is that of the missing decoder; the two short datagrams that followed added
    // neither a report nor a log line.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(json::parse(reports[0].json)["groupHealthReport"]["unsupportDecoderErrors"], 1);
    EXPECT_EQ(log_.count("not RTP"), 0u);
}

TEST_F(GroupPayloadsTest, PresenceDescriptorsAnnounceDiscoverAgeAndDepart) {
    // The group announces itself as it connects, asking for answers once.
    group_ = engine_.makeGroup(group(2, {{"presence", {{"intervalSecs", 30}}}}));
    // joinConnected() does not serve here, because it clears the events and the checks on the own
    // node below need them from the start.
    ASSERT_NE(group_, nullptr);
    engine_.run([&] { group_->join(); });
    group_->onPacketReceiverConnected(Group::ckMain);
    engine_.drain();
    // A second announcement, asked for explicitly. It shows that the request for answers is in the
    // first one only, and it makes the own node count as rediscovered.
    engine_.run([&] { group_->sendPresenceDescriptor(); });
    std::vector<Bytes> datagrams = sent();
    ASSERT_EQ(datagrams.size(), 2u);
    ASSERT_EQ(datagrams[0].back(), 0) << "the text travels with its NUL";
    EXPECT_EQ(json::parse(std::string(datagrams[0].begin(), datagrams[0].end() - 1))["announceOnReceive"], true);
    const json own = json::parse(std::string(datagrams[1].begin(), datagrams[1].end() - 1));
    EXPECT_EQ(own["identity"]["nodeId"], engine_.identity().nodeId);
    EXPECT_FALSE(own.contains("announceOnReceive") && own["announceOnReceive"] == true);
    // "self" is added to the local event and is not sent to peers, for whom it would be untrue.
    EXPECT_FALSE(own.contains("self"));
    // nextUpdate = ts + (w + w / 20) / 1000, w = ahead + (ahead + 1000) / 2 + 1000, ahead in 30 to 31 s.
    const auto ahead = static_cast<long>(own["nextUpdate"].get<long>() - own["ts"].get<long>());
    // With 30000 ms, w is 30000 + 15500 + 1000 = 46500, plus 2325 gives 48825 ms, or 48 s. With
    // 31000 ms, w is 48000, plus 2400 gives 50400 ms, or 50 s.
    EXPECT_GE(ahead, 48);
    EXPECT_LE(ahead, 50);
    // The own node is discovered locally, marked as self.
    const auto selfEvents = engine_.events.named("onGroupNodeDiscovered");
    ASSERT_EQ(selfEvents.size(), 1u);
    EXPECT_EQ(json::parse(selfEvents[0].json)["self"], true);
    EXPECT_EQ(engine_.events.named("onGroupNodeRediscovered").size(), 1u);

    // A peer's descriptor: discovered, then rediscovered.
    engine_.events.clear();
    // The peer promises its next descriptor 1002 - 1000 = 2 s ahead. The timestamps are far from
    // the real time, so only their difference can matter for its ageing.
    json peer = {{"identity", {{"nodeId", kOtherNode}, {"displayName", "Peer"}}}, {"ts", 1000}, {"nextUpdate", 1002}};
    // Sent once without and once with the trailing NUL: both forms must be understood and name the
    // same node.
    receive(text(peer.dump()));
    receive(text(peer.dump() + std::string(1, '\0')));
    EXPECT_EQ(engine_.events.names(),
              (std::vector<std::string>{"onGroupNodeDiscovered", "onGroupNodeRediscovered"}));
    // It does not come back in time: housekeeping reports it gone.
    engine_.events.clear();
    // The time is passed in, so the test need not sleep: 3001 ms from now the promised 2 s are
    // over.
    engine_.run([&] { group_->performHousekeeping(Utils::monotonicMs() + 3001); });
    EXPECT_EQ(engine_.events.names(), std::vector<std::string>{"onGroupNodeUndiscovered"});
    EXPECT_TRUE(log_.mentions("node '" + std::string(kOtherNode) + "' has disappeared"));
    // A descriptor whose nextUpdate equals ts is a departure.
    receive(text(peer.dump()));
    // The descriptor just received made the node known again; clearing that event leaves only the
    // departure to check, which is reported without waiting for housekeeping.
    engine_.events.clear();
    peer["nextUpdate"] = 1000;
    receive(text(peer.dump()));
    EXPECT_EQ(engine_.events.names(), std::vector<std::string>{"onGroupNodeUndiscovered"});
    // Text that is no descriptor is a counted failure.
    receive(text("{not json"));
    EXPECT_TRUE(log_.mentions("failed to deserialize presence data"));
}

// A peer's node id is its own text: the warning that reports it gone shows
// it escaped, so a newline in it forges no line, while an ordinary id reads
// as it is (above).
TEST_F(GroupPayloadsTest, ANodeIdReachesTheDisappearanceWarningEscaped) {
    joinConnected(2, {{"presence", {{"intervalSecs", 30}}}});
    // Holds a newline, an escape sequence, and the UTF-8 bytes of U+009B and U+202E. The sequences
    // must be valid UTF-8, since the JSON library's dump() throws on others.
    const std::string nodeId = "n\nW/Group: forged\x1b[2J\xc2\x9b\xe2\x80\xae";
    // dump() escapes the control characters for the trip and parsing restores them, so the group
    // holds the raw newline and escape as the node's id.
    receive(text(json{{"identity", {{"nodeId", nodeId}}}, {"ts", 1000}, {"nextUpdate", 1002}}.dump()));
    ASSERT_EQ(engine_.events.named("onGroupNodeDiscovered").size(), 1u);
    engine_.run([&] { group_->performHousekeeping(Utils::monotonicMs() + 3001); });
    EXPECT_TRUE(log_.mentions("node 'n\\nW/Group: forged\\x1b[2J\\u009b\\u202e' has disappeared (diff="));
    for (const testsupport::RecordingLogger::Line& line : log_.lines()) {
        EXPECT_EQ(line.message.find_first_of("\n\x1b"), std::string::npos) << line.message;
        // U+202E takes three bytes and is searched for as a whole; find_first_of would also match
        // one of its bytes inside another character.
        EXPECT_EQ(line.message.find("\xe2\x80\xae"), std::string::npos) << line.message;
    }
}

// A group's id may be a discovered asset's, taken from a datagram: each
// route below names the group in a line, and each shows the id escaped.
TEST_F(GroupPayloadsTest, AGroupsIdReachesItsLinesEscaped) {
    const std::string shown = "g\\nW/Group: forged\\x1b[2J\\u0085\\u202e";
    group_ = engine_.makeGroup(group(1, {{"id", "g\nW/Group: forged\x1b[2J\xc2\x85\xe2\x80\xae"}}));
    ASSERT_NE(group_, nullptr);
    engine_.run([&] { group_->join(); });
    group_->onPacketReceiverConnected(Group::ckMain);
    engine_.drain();
    const Bytes payload = text("app");
    // One way for the id to reach the log: act provokes the line and line is the part of it that
    // shows the escaped id.
    struct Route {
        const char* name;
        std::function<void()> act;
        std::string line;
    };
    // The actions capture by reference and run in the loop below, while group_ and payload are
    // still alive. The three bytes of "app" are too short for RTP, hence the "non-RTP/blob"
    // wording.
    const Route routes[] = {
        {"rules that are not JSON", [&] { group_->setRules("{"); },
         "setGroupRules on group '" + shown + "': the rules are not JSON"},
        {"an RTP header that is not JSON", [&] { group_->sendRtp(payload.data(), payload.size(), "{"); },
         "sendGroupRtp (RtpHeader) on group '" + shown + "': the text is not JSON"},
        {"an RTP payload type out of range", [&] { group_->sendRtp(payload.data(), payload.size(), R"({"pt":128})"); },
         "failed to send rtp on group '" + shown + "' - invalid payload type 128"},
        {"a packet of the traffic log", [&] { Rtp::logPacket(group_, group_->id().c_str(), "RX", payload.data(), 3); },
         " " + shown + " RX size=3 (non-RTP/blob)"},
    };
    for (const Route& route : routes) {
        engine_.run(route.act);
        EXPECT_TRUE(log_.mentions(route.line)) << route.name;
    }
    EXPECT_EQ(std::string(engine_.mainConnection()->logTag()), "dgs.GRP:" + shown) << "the connection's tag";
    for (const testsupport::RecordingLogger::Line& line : log_.lines()) {
        EXPECT_EQ(line.message.find_first_of("\n\x1b"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("\xc2\x85"), std::string::npos) << line.message;
    }
}

// A sender names a fresh node id in every descriptor, each promising news
// in a day: the group records nodes up to its cap and ignores the rest with
// a line, while a node it knows still refreshes and departs.
TEST_F(GroupPayloadsTest, PresenceNodesStopAtTheCapWhileKnownNodesRefreshAndDepart) {
    joinConnected(2, {{"presence", {{"intervalSecs", 30}}}});
    // nextUpdate decides what the descriptor does: 1000 + 86400 keeps the node for a day, so none
    // ages out during the flood, and 1000, equal to "ts", is a departure.
    const auto descriptor = [](std::size_t node, int nextUpdate) {
        return text(json{{"identity", {{"nodeId", "flood-" + std::to_string(node)}}}, {"ts", 1000},
                         {"nextUpdate", nextUpdate}}
                        .dump());
    };
    constexpr std::size_t kCap = Group::kMaxPresenceNodes;
    // Nodes 0 to kCap - 1 fill the table and the last 100 are ignored. With the cap of 1024 the
    // first one turned away is "flood-1024".
    for (std::size_t node = 0; node < kCap + 100; ++node) {
        receive(descriptor(node, 1000 + 86400));
    }
    EXPECT_EQ(engine_.events.named("onGroupNodeDiscovered").size(), kCap);
    // The own node is held beside the cap and does not use up one of its places.
    EXPECT_EQ(group_->knownNodeCount(), kCap + 1) << "the flooded nodes and the own one";
    EXPECT_TRUE(log_.mentions("presence group 'p' records at most 1024 nodes - ignoring new node 'flood-1024'"));

    engine_.events.clear();
    // The table is full here, so the order matters: node 7 refreshes, then departs and frees its
    // place, and node kCap + 1, ignored during the flood, can now take it.
    receive(descriptor(7, 1000 + 86400));
    receive(descriptor(7, 1000));
    receive(descriptor(kCap + 1, 1000 + 86400));
    EXPECT_EQ(engine_.events.names(), (std::vector<std::string>{"onGroupNodeRediscovered", "onGroupNodeUndiscovered",
                                                                "onGroupNodeDiscovered"}));
    const auto discovered = engine_.events.named("onGroupNodeDiscovered");
    ASSERT_EQ(discovered.size(), 1u);
    EXPECT_EQ(json::parse(discovered[0].json)["identity"]["nodeId"], "flood-" + std::to_string(kCap + 1));
    EXPECT_EQ(group_->knownNodeCount(), kCap + 1);
}

TEST_F(GroupPayloadsTest, PresenceGroupItemsAndTheApplicationDescriptor) {
    joinConnected(2, {{"presence", {{"reduceImmediacy", true}}}});
    ConfigurationObjects::PresenceDescriptorGroupItem item;
    item.groupId = "talk";
    item.alias = "Ann";
    item.status = 7;
    engine_.run([&] {
        group_->updatePresenceGroupItem(item);
        // The same group id again with another status: the entry is replaced, not added, so one
        // alias with status 3 remains.
        item.status = 3;
        group_->updatePresenceGroupItem(item);
        ASSERT_EQ(group_->ownPresenceDescriptor().groupAliases.size(), 1u);
        EXPECT_EQ(group_->ownPresenceDescriptor().groupAliases[0].status, 3);
        group_->removePresenceGroupItem("talk");
        EXPECT_TRUE(group_->ownPresenceDescriptor().groupAliases.empty());

        ConfigurationObjects::PresenceDescriptor application;
        // The application's descriptor names a foreign node on purpose: the group takes over the
        // display name and comment but keeps the engine's own node id.
        application.identity.nodeId = kOtherNode;
        application.identity.displayName = "New Name";
        application.comment = "busy";
        EXPECT_TRUE(group_->updatePresenceDescriptor(application, true));
        EXPECT_EQ(group_->ownPresenceDescriptor().identity.nodeId, engine_.identity().nodeId);
        EXPECT_EQ(group_->ownPresenceDescriptor().comment, "busy");
    });
    const std::vector<Bytes> datagrams = sent();
    // With reduceImmediacy the connection does not announce at once: only
    // the forced announcement went out.
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(json::parse(std::string(datagrams[0].begin(), datagrams[0].end() - 1))["identity"]["displayName"],
              "New Name");
}

}  // namespace
