/*
 * Packs group lines into SAP datagrams and parses such datagrams back into groups, a node and
 * notes. Building goes from formatted group lines through packing by size to the assembly of each
 * datagram, where the digest line is appended before the header's CRC is taken over the whole
 * text. Reading checks the fixed header first, then walks the text once, feeding the digest while
 * it collects fields, and settles the result at the end. No state is kept between calls; both
 * directions must hash the same bytes in the same order, starting with the shared text.
 */
#include "discovery/SapAdvert.h"

#include <arpa/inet.h>

#include <cstring>

#include "crypto/Digester.h"
#include "foundation/Encoding.h"
#include "foundation/Environment.h"
#include "foundation/StringUtils.h"

namespace Discovery {

// A braced GUID text; every node of the system uses the same one unless the
// setting replaces it on all of them.
const char* const kBuiltInSapSharedText = "{6F1D2C84-3B5A-4E97-9C20-8A4D7E13B6F5}";

namespace {

constexpr std::string_view kGroupPrefix = "a=ondrixgroup:";
constexpr std::string_view kNodePrefix = "a=ondrixnode:";
constexpr std::string_view kToolPrefix = "a=tool:";
constexpr std::string_view kDigestPrefix = "a=ondrixdigest:";
constexpr std::string_view kTimeLine = "t=0 0";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::uint8_t kAnnouncementFlags = 0x20;
constexpr std::uint32_t kMaxPort = 65535;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Network text: well-formed UTF-8, ASCII letters upper-cased.
std::string upperNetworkText(std::string_view text) {
    std::string out = Utils::replaceInvalidUtf8(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Yields 0 for text that does not parse and for values above 65535, so "70000" gives 0;
// readGroupLine takes a TX port of 0 as absent.
std::int32_t portOf(const std::string& token) {
    std::uint32_t port = 0;
    return Utils::parseUnsigned(token.c_str(), port) && port <= kMaxPort ? static_cast<std::int32_t>(port) : 0;
}

// The tokens of a group line's text: cut at every single space, ending at
// the first empty one.
std::vector<std::string> groupTokens(std::string_view text) {
    std::vector<std::string> tokens;
    while (true) {
        const std::size_t space = text.find(' ');
        const std::string_view token = text.substr(0, space);
        if (token.empty()) {
            break;
        }
        tokens.emplace_back(token);
        if (space == std::string_view::npos) {
            break;
        }
        text.remove_prefix(space + 1);
    }
    return tokens;
}

// The caller has matched kGroupPrefix, which the substr below relies on. Tokens 0 to 5 are id,
// type, RX address, RX port, TX address and TX port; only a missing id discards the line.
void readGroupLine(std::string_view line, SapReading& reading) {
    const std::vector<std::string> tokens = groupTokens(line.substr(kGroupPrefix.size()));
    if (tokens.empty()) {
        reading.notes.push_back({"sap group advert without a group id", Utils::replaceInvalidUtf8(line)});
        return;
    }
    ConfigurationObjects::OndrixDiscoveredGroup group;
    auto token = [&tokens](std::size_t index) { return index < tokens.size() ? tokens[index] : std::string(); };
    group.id = upperNetworkText(tokens[0]);
    std::int32_t type = 0;
    group.type = static_cast<ConfigurationObjects::GroupType>(Utils::parseInt(token(1).c_str(), type) ? type : 0);
    group.rx.address = Utils::replaceInvalidUtf8(token(2));
    group.rx.port = portOf(token(3));
    group.tx.address = Utils::replaceInvalidUtf8(token(4));
    group.tx.port = portOf(token(5));
    if (tokens.size() > 6) {
        reading.notes.push_back(
            {"sap group advert extended beyond understood tokens", Utils::replaceInvalidUtf8(line)});
    }
    if (group.tx.address.empty() || group.tx.port == 0) {
        group.tx = group.rx;
    }
    reading.groups.push_back(std::move(group));
}

// The pointer is stored, not the characters, so `text` must outlive the reading; the texts passed
// here are literals.
SapReading refused(const char* text, bool header) {
    SapReading reading;
    reading.result = SapReading::kRefused;
    reading.refusal = text;
    reading.headerRefused = header;
    return reading;
}

// The flag byte's checks, in order: version 1, then each of bits 4 to 0
// clear.
const char* flagRefusal(std::uint8_t flags) {
    if ((flags >> 5) != 1) {
        return "inbound sap packet has an invalid or unsupported version";
    }
    static const char* const kBitRefusals[] = {
        "inbound sap packet has an invalid or unsupported address type",
        "inbound sap packet has an invalid or unsupported 'reserved' field",
        "inbound sap packet has an invalid or unsupported 'messageType' field",
        "inbound sap packet has an invalid or unsupported 'encrypted' field",
        "inbound sap packet has an invalid or unsupported 'compressed' field",
    };
    for (int bit = 4; bit >= 0; --bit) {
        if ((flags & (1u << bit)) != 0) {
            // Bit 4 maps to index 0 and bit 0 to index 4: flags 0x24 pass the version check (0x24
            // >> 5 is 1), then bit 2 selects index 2, the 'messageType' text.
            return kBitRefusals[4 - bit];
        }
    }
    return nullptr;
}

// One datagram of `lines` (group lines then the trailer lines).
SapDatagram assemble(const std::vector<std::string_view>& lines, std::string_view sharedText,
                     std::uint32_t sapAddress) {
    SapDatagram datagram;
    Crypto::Digester digester;
    const bool digest = digester.init() && digester.update(sharedText.data(), sharedText.size());
    for (const std::string_view line : lines) {
        datagram.sdpText.append(line).append(kLineEnd);
        // The digest takes each line without its CR LF, and the digest line is added only after
        // the loop, so it never covers itself.
        if (digest) {
            digester.update(line.data(), line.size());
        }
    }
    if (digest && digester.finish()) {
        datagram.sdpText.append(kDigestPrefix).append(digester.getDigestHex()).append(kLineEnd);
        datagram.digested = true;
    }
    // Taken after the digest line is appended, since the hash covers the whole text that is sent.
    const std::uint16_t hash = Utils::crc16Ccitt(datagram.sdpText.data(), datagram.sdpText.size());
    std::vector<std::uint8_t>& bytes = datagram.bytes;
    bytes.resize(kSapTextOffset + datagram.sdpText.size());
    bytes[0] = kAnnouncementFlags;
    bytes[1] = 0;
    bytes[2] = 0;
    bytes[3] = static_cast<std::uint8_t>(hash >> 8);
    bytes[4] = static_cast<std::uint8_t>(hash);
    // The value is already in network order, as inet_pton leaves it, so its bytes are copied
    // unswapped.
    std::memcpy(&bytes[5], &sapAddress, sizeof(sapAddress));
    std::memcpy(&bytes[kSapHeaderBytes], kSapPayloadType, kSapPayloadTypeBytes);
    std::memcpy(&bytes[kSapTextOffset], datagram.sdpText.data(), datagram.sdpText.size());
    return datagram;
}

}  // namespace

std::string sapSharedTextSetting() {
    return Utils::getEnvString(kSapSharedTextVariable, kBuiltInSapSharedText);
}

std::string formatSapGroupLine(const SapGroupEntry& group) {
    std::string line(kGroupPrefix);
    line += group.id + ' ' + std::to_string(group.type) + ' ' + group.rxAddress + ' ' + std::to_string(group.rxPort);
    if (group.rxAddress != group.txAddress || group.rxPort != group.txPort) {
        line += ' ' + group.txAddress + ' ' + std::to_string(group.txPort);
    }
    if (line.size() > kSapMaxGroupLineChars) {
        char cut[kSapMaxGroupLineChars + 1];
        line = Utils::copyUtf8Truncated(cut, line.c_str(), sizeof(cut), true);
    }
    return line;
}

std::vector<SapDatagram> buildSapAdverts(const std::vector<std::string>& groupLines, const std::string& nodeId,
                                         const std::string& toolText, std::string_view sharedText,
                                         const std::string& sapAddress) {
    std::vector<SapDatagram> datagrams;
    if (groupLines.empty()) {
        return datagrams;
    }
    const std::string nodeLine = nodeId.empty() ? std::string() : std::string(kNodePrefix) + nodeId;
    const std::string toolLine = toolText.empty() ? std::string() : std::string(kToolPrefix) + toolText;
    std::vector<std::string_view> trailer{kTimeLine};
    // The loop runs over pointers so that the views stay on nodeLine and toolLine; a list of
    // strings would hold copies that die with the loop and leave the views dangling.
    for (const std::string* line : {&nodeLine, &toolLine}) {
        if (!line->empty()) {
            trailer.emplace_back(*line);
        }
    }
    // The fixed cost of a datagram, with the digest line counted even if none gets made. Without
    // node and tool lines it comes to 38 + 15 + 64 + 2 + 7 = 126 bytes, so of ten 127-byte group
    // lines nine fit (126 + 9 x 129 = 1287) and the tenth, reaching 1416, starts a new datagram.
    std::size_t trailerBytes = kSapTextOffset + kDigestPrefix.size() + 64 + kLineEnd.size();
    for (const std::string_view line : trailer) {
        trailerBytes += line.size() + kLineEnd.size();
    }
    in_addr address{};
    const std::uint32_t sapAddressBytes = inet_pton(AF_INET, sapAddress.c_str(), &address) == 1 ? address.s_addr : 0;

    std::vector<std::string_view> lines;
    std::size_t bytes = trailerBytes;
    auto flush = [&] {
        lines.insert(lines.end(), trailer.begin(), trailer.end());
        datagrams.push_back(assemble(lines, sharedText, sapAddressBytes));
        lines.clear();
        bytes = trailerBytes;
    };
    for (const std::string& line : groupLines) {
        const std::size_t lineBytes = line.size() + kLineEnd.size();
        // A first line is taken whatever its size; without the emptiness test a too long line
        // would first flush a datagram holding the trailer alone.
        if (!lines.empty() && bytes + lineBytes > kSapMaxDatagramBytes) {
            flush();
        }
        lines.emplace_back(line);
        bytes += lineBytes;
    }
    flush();
    return datagrams;
}

SapReading readSapAdvert(const std::uint8_t* data, std::size_t length, std::string_view sharedText) {
    if (data == nullptr || length < kSapHeaderBytes) {
        return refused("inbound sap packet is too small", true);
    }
    if (const char* refusal = flagRefusal(data[0])) {
        return refused(refusal, true);
    }
    if (data[2] != 0) {
        return refused("inbound sap packet has an invalid or unsupported 'auth_len' field", true);
    }
    if (data[3] == 0 && data[4] == 0) {
        return refused("inbound sap packet has an invalid or unsupported 'hash' field", true);
    }
    // Exactly 38 bytes is refused too, so at least one byte of text follows, and the comparison of
    // the payload type below stays inside the datagram.
    if (length <= kSapTextOffset) {
        return refused("inbound sap packet failed size check #1", true);
    }
    if (std::memcmp(data + kSapHeaderBytes, kSapPayloadType, kSapPayloadTypeBytes) != 0) {
        return refused("inbound sap packet has an invalid or unsupported payload mime type", true);
    }

    // The text ends at the datagram's end or at a NUL inside it.
    std::string_view text(reinterpret_cast<const char*>(data + kSapTextOffset), length - kSapTextOffset);
    text = text.substr(0, text.find('\0'));

    SapReading reading;
    Crypto::Digester digester;
    const bool digest = digester.init() && digester.update(sharedText.data(), sharedText.size());
    reading.digestUnavailable = !digest;
    std::string receivedDigest;
    bool haveNode = false;
    while (!text.empty()) {
        // Any run of CR and LF separates lines, so blank lines vanish; this cannot upset the
        // digest, which excludes line ends.
        const std::size_t start = text.find_first_not_of("\r\n");
        if (start == std::string_view::npos) {
            break;
        }
        text.remove_prefix(start);
        const std::string_view line = text.substr(0, text.find_first_of("\r\n"));
        text.remove_prefix(line.size());
        const bool isDigestLine = startsWith(line, kDigestPrefix);
        if (digest && !isDigestLine) {
            // The raw bytes are hashed, before any repair or upper-casing and for unknown lines
            // too, because the sender hashed what it put on the wire. This must precede the skip
            // of "t=" lines, which count in the digest as well.
            digester.update(line.data(), line.size());
        }
        if (startsWith(line, "t=")) {
            continue;
        }
        if (startsWith(line, kToolPrefix)) {
            reading.tool = Utils::replaceInvalidUtf8(line.substr(kToolPrefix.size()));
        } else if (startsWith(line, kNodePrefix)) {
            reading.node = upperNetworkText(line.substr(kNodePrefix.size()));
            haveNode = !reading.node.empty();
        } else if (isDigestLine) {
            receivedDigest.assign(line.substr(kDigestPrefix.size()));
        } else if (startsWith(line, kGroupPrefix)) {
            readGroupLine(line, reading);
        } else {
            reading.notes.push_back({"cannot understand sap/sdp", Utils::replaceInvalidUtf8(line)});
        }
    }
    // Tested before the digest, so an advert with neither a node nor a matching digest ends as
    // kNoNode, without a refusal text.
    if (!haveNode) {
        reading.result = SapReading::kNoNode;
        reading.groups.clear();
        return reading;
    }
    // finish() has to run before getDigestHex() is read, which the order of the || ensures. The
    // comparison is exact, so a digest in lower-case hex does not match.
    if (digest && (!digester.finish() || receivedDigest != digester.getDigestHex())) {
        reading.result = SapReading::kRefused;
        reading.refusal = "digest does not check out";
        reading.groups.clear();
        return reading;
    }
    reading.result = SapReading::kAccepted;
    return reading;
}

}  // namespace Discovery
