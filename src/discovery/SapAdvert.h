// SapAdvert: the SAP/SDP announcements in which nodes tell each other which
// groups they carry, built and read without sockets or tables.
//
// Datagram: a 9-byte header (flags 0x20, a spare byte, authentication length
// 0, the CRC-16/CCITT-FALSE of the SDP text in network order, the IPv4 SAP
// address), the 29-byte payload type "application/vnd.veskalab.oap" with its
// NUL, then the SDP text: CR LF separated lines "a=ondrixgroup:...", "t=0 0",
// "a=ondrixnode:...", "a=tool:..." and "a=ondrixdigest:<64 upper-case hex
// digits>". The digest is SHA-256 over a text all nodes share and then every
// line but the digest line, without line ends; it keeps announcements of
// other systems, and altered ones, out.
//
// Free, reentrant functions; they never throw and never log (the manager
// logs what they report).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/OndrixDiscoveredGroup.h"

namespace Discovery {

inline constexpr std::size_t kSapHeaderBytes = 9;
// Header plus payload type: the SDP text starts here.
inline constexpr std::size_t kSapTextOffset = 38;
// The payload type's 28 characters and its NUL.
inline constexpr char kSapPayloadType[] = "application/vnd.veskalab.oap";
inline constexpr std::size_t kSapPayloadTypeBytes = sizeof(kSapPayloadType);
// Longest group line a sender writes (its 128-byte line buffer).
inline constexpr std::size_t kSapMaxGroupLineChars = 127;
// Largest datagram the sender makes when it can split the due groups over
// several: fits an Ethernet frame unfragmented, and every receiver's 4 KiB
// read.
inline constexpr std::size_t kSapMaxDatagramBytes = 1400;

// The shared text every node feeds its digest first: the setting
// ONDRIX_SAP_SHARED_TEXT when it is set and not empty, else the built-in
// value. Nodes that are to hear each other must agree on it. Read at every
// call.
inline constexpr const char* kSapSharedTextVariable = "ONDRIX_SAP_SHARED_TEXT";
extern const char* const kBuiltInSapSharedText;
std::string sapSharedTextSetting();

// One group to announce, as the advert table keeps it.
struct SapGroupEntry {
    std::string id;
    std::int32_t type = 0;
    std::string rxAddress;
    std::int32_t rxPort = 0;
    std::string txAddress;
    std::int32_t txPort = 0;
};

// The group's "a=ondrixgroup:" line: id, type, address, port when RX and TX
// are the same address and port, else id, type, RX address and port, TX
// address and port; cut at a character boundary to 127 bytes.
std::string formatSapGroupLine(const SapGroupEntry& group);

// What one sent datagram carries, for the sender's debug line.
struct SapDatagram {
    std::vector<std::uint8_t> bytes;
    std::string sdpText;
    // False when no digest could be set up: the datagram has no digest line
    // and every receiver that has a digest drops it.
    bool digested = false;
};

// The datagrams announcing `groupLines` (each from formatSapGroupLine) with
// the node and tool lines (left out when empty) and the digest line. Lines
// go in order; a new datagram starts when the next line would take one past
// kSapMaxDatagramBytes, so a datagram holds at least one group line.
// `sapAddress` is written into the header when it is an IPv4 address text
// (else 0). No lines: no datagrams.
std::vector<SapDatagram> buildSapAdverts(const std::vector<std::string>& groupLines, const std::string& nodeId,
                                         const std::string& toolText, std::string_view sharedText,
                                         const std::string& sapAddress);

// A line that was read on, though not understood whole: `kind` (a literal
// such as "cannot understand sap/sdp") says what, `line` is the line with
// invalid UTF-8 replaced.
struct SapNote {
    const char* kind = "";
    std::string line;
};

// The outcome of reading one datagram.
struct SapReading {
    enum Result {
        // Read: `groups` (maybe none) came from a node that knows the text.
        kAccepted,
        // Dropped with the warning `refusal`.
        kRefused,
        // Dropped without a line: no node line.
        kNoNode,
    };
    Result result = kRefused;
    // The warning without the manager's "{%p} " prefix, for kRefused.
    const char* refusal = "";
    // The header refusals (before the text is read); the others are read
    // from the text.
    bool headerRefused = false;
    // Upper-cased; invalid UTF-8 replaced.
    std::string node;
    std::string tool;
    // In the order of their lines. Ids upper-cased; an absent or 0 TX port,
    // or an empty TX address, takes RX's. Texts have invalid UTF-8
    // replaced.
    std::vector<ConfigurationObjects::OndrixDiscoveredGroup> groups;
    // The lines read on ("... extended beyond understood tokens",
    // "cannot understand sap/sdp", ...), for the manager's warnings.
    std::vector<SapNote> notes;
    // No digest could be set up: the text was read without the comparison.
    bool digestUnavailable = false;
};

// Reads `length` bytes of `data` (null only with length 0).
SapReading readSapAdvert(const std::uint8_t* data, std::size_t length, std::string_view sharedText);

}  // namespace Discovery
