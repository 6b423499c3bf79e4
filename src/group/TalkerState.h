// TalkerState: who one received talker (one SSRC) says it is, from the 1912
// header extension of its packets: flags, priority, alias, node id,
// transaction id and alias specializer. It also makes an alias for a talker
// that sends none (the group's override, or one made from the SSRC), takes
// the name an RTCP CNAME gives it, and follows the start, end and restart of
// the talker's transmissions. Each update reports which fields moved, so the
// group tells its host only about real changes.
//
// Threads: owned by one InboundRtpProcessor; changed on "engineMainQ" under
// the processor's mutex. The mixing thread reads the alias and node id under
// the same mutex; "engineMainQ" reads everything without it (it is the only
// writer).
#pragma once

#include <cstdint>
#include <string>

#include "group/RtpHeaderExtension.h"

// Talker information of the 1912 extension as stored.
struct RtpTalker {
    bool valid = false;
    std::uint16_t flags = 0;
    std::uint8_t priority = 0;
    std::uint8_t alias[Rtp::kAliasLength] = {};
    std::uint8_t nodeId[Rtp::kNodeIdLength] = {};
    std::uint32_t transactionId = 0;
    bool specializerPresent = false;
    std::uint16_t specializer = 0;
};

class TalkerState {
public:
    // What the flags of an extension did to the talker's transmission.
    enum class Transition : std::uint8_t {
        kNone,
        // The start bit arrived.
        kStarted,
        // The end bit arrived.
        kEnded,
        // Flags without start or end after an end: a new transmission, the
        // talker information taken anew from this extension.
        kRestarted,
    };

    // What one packet changed.
    struct Update {
        bool flagsChanged = false;
        bool priorityChanged = false;
        bool aliasChanged = false;
        bool nodeIdChanged = false;
        bool transactionIdChanged = false;
        Transition transition = Transition::kNone;
    };

    // `logTag` (borrowed, outlives this) tags the transmission lines.
    TalkerState(std::uint32_t ssrc, const char* logTag);

    // 0: the alias override stands in for a missing alias; 1: "SSRC" and the
    // SSRC in 12 upper-case hexadecimal digits.
    void setAliasMode(std::int32_t mode) { aliasMode_ = mode; }
    // 16 characters, space padded.
    void setAliasOverride(const char* alias);
    // 0: the talker's own priority stands.
    void setForcedPriority(std::uint8_t priority) { forcedPriority_ = priority; }

    // A valid extension of a packet (the talker is then signalled).
    void apply(const Rtp::ParsedHeaderExtension& extension, Update& update);
    // Every packet, after its extension if any: the forced priority, a made
    // alias for a talker without one, and a pending alias change reported.
    void settle(Update& update);
    // The talker's alias from an RTCP CNAME (at most 16 characters); reported
    // as an alias change with the next packet.
    void setRtcpAlias(const char* name);
    // A zombie revived: nothing is known about the talker any more.
    void reset();

    // The stored information as an extension, for the owner's ignore rules.
    Rtp::ParsedHeaderExtension asExtension() const;

    const RtpTalker& talker() const { return talker_; }
    bool isSignalled() const { return signalled_; }
    bool isTxEnded() const { return txEnded_; }
    // 0 the talker's own (or RTCP) alias, 1 the override, 2 made from the
    // SSRC.
    std::int32_t manufacturedAliasType() const { return manufacturedAliasType_; }

    // A 16-character alias field as text: up to its first NUL, trailing
    // blanks removed, invalid UTF-8 replaced.
    static std::string aliasText(const std::uint8_t* alias);
    // A node id as braced UUID text; empty when all zero.
    static std::string nodeIdText(const std::uint8_t* nodeId);

private:
    void clearTalker(std::uint16_t keptFlags);

    const std::uint32_t ssrc_;
    const char* const tag_;
    RtpTalker talker_;
    // The alias field as the talker last sent it (talker_.alias may hold a
    // made or RTCP one).
    std::uint8_t receivedAlias_[Rtp::kAliasLength] = {};
    std::uint8_t aliasOverride_[Rtp::kAliasLength] = {};
    std::int32_t aliasMode_ = 0;
    std::uint8_t forcedPriority_ = 0;
    std::int32_t manufacturedAliasType_ = 0;
    bool aliasUpdated_ = false;
    bool signalled_ = false;
    bool txEnded_ = false;
};
