/*
 * Keeps what one SSRC says about itself and reports in an Update which parts moved. For each
 * packet the owner calls apply if there is an extension, then settle, which lays the forced
 * priority and a made alias over the stored values. An alias from RTCP waits behind aliasUpdated_
 * until the next settle reports it. receivedAlias_ holds the field as sent, apart from
 * talker_.alias, which may show a made or RTCP name.
 */
#include "group/TalkerState.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/Uuid.h"

namespace {

// Spaces and NULs both count as blank, so a space-padded field and a zero-filled one are treated
// alike.
bool isBlankAlias(const std::uint8_t* alias) {
    for (std::size_t i = 0; i < Rtp::kAliasLength; ++i) {
        if (alias[i] != ' ' && alias[i] != 0) {
            return false;
        }
    }
    return true;
}

// The result has no terminating NUL: "Alpha" becomes five letters and eleven spaces. Longer text
// is cut at 16 bytes, and null leaves the field blank.
void padAlias(std::uint8_t* field, const char* text) {
    std::memset(field, ' ', Rtp::kAliasLength);
    if (text == nullptr) {
        return;
    }
    const std::size_t n = std::min(std::strlen(text), Rtp::kAliasLength);
    std::memcpy(field, text, n);
}

}  // namespace

TalkerState::TalkerState(std::uint32_t ssrc, const char* logTag) : ssrc_(ssrc), tag_(logTag) {
    std::memset(aliasOverride_, ' ', sizeof(aliasOverride_));
    clearTalker(0);
}

void TalkerState::setAliasOverride(const char* alias) { padAlias(aliasOverride_, alias); }

// Blanks receivedAlias_ too, so the next extension with a real alias counts as a change even if it
// repeats the old one. A restart keeps its flags here, so that the same flags in the next packet
// are not reported again.
void TalkerState::clearTalker(std::uint16_t keptFlags) {
    talker_ = RtpTalker{};
    talker_.flags = keptFlags;
    std::memset(talker_.alias, ' ', sizeof(talker_.alias));
    std::memset(receivedAlias_, ' ', sizeof(receivedAlias_));
}

void TalkerState::apply(const Rtp::ParsedHeaderExtension& extension, Update& update) {
    signalled_ = true;
    talker_.valid = true;
    // Transitions come only from a change of flags, so a start bit repeated over several packets
    // gives one kStarted.
    if (extension.flags != talker_.flags) {
        talker_.flags = extension.flags;
        update.flagsChanged = true;
        // Start is tested first and wins when both bits are set. It leaves txEnded_ as it was, so
        // the flag sequence end, start, none yields kEnded, kStarted, kRestarted.
        if ((extension.flags & Rtp::kFlagStart) != 0) {
            LOGD(tag_, "received notification of start of TX");
            update.transition = Transition::kStarted;
        } else if ((extension.flags & Rtp::kFlagEnd) != 0) {
            LOGD(tag_, "received notification of end of TX");
            txEnded_ = true;
            update.transition = Transition::kEnded;
        } else if (txEnded_) {
            LOGD(tag_, "RX restarted after previous end");
            txEnded_ = false;
            // A new transmission: what the talker said of itself before is
            // forgotten and taken again from this extension below.
            clearTalker(talker_.flags);
            update.transition = Transition::kRestarted;
        }
    }
    if (extension.priority != talker_.priority) {
        talker_.priority = extension.priority;
        update.priorityChanged = true;
    }
    // Compared with the field as last sent, not with talker_.alias. A talker that keeps sending a
    // blank alias therefore keeps its made one, instead of losing it and getting it back with each
    // packet.
    if (std::memcmp(extension.alias, receivedAlias_, Rtp::kAliasLength) != 0 ||
        extension.specializerPresent != talker_.specializerPresent ||
        extension.aliasSpecializer != talker_.specializer) {
        std::memcpy(receivedAlias_, extension.alias, Rtp::kAliasLength);
        std::memcpy(talker_.alias, extension.alias, Rtp::kAliasLength);
        talker_.specializerPresent = extension.specializerPresent;
        talker_.specializer = extension.aliasSpecializer;
        manufacturedAliasType_ = 0;
        update.aliasChanged = true;
    }
    // An extension without a node id leaves the stored one standing.
    if ((extension.xtnFlags & Rtp::kXtnNodeId) != 0 &&
        std::memcmp(extension.nodeId, talker_.nodeId, Rtp::kNodeIdLength) != 0) {
        std::memcpy(talker_.nodeId, extension.nodeId, Rtp::kNodeIdLength);
        update.nodeIdChanged = true;
    }
    if (extension.transactionId != talker_.transactionId) {
        talker_.transactionId = extension.transactionId;
        update.transactionIdChanged = true;
    }
}

void TalkerState::settle(Update& update) {
    if (forcedPriority_ > 0 && forcedPriority_ != talker_.priority) {
        talker_.priority = forcedPriority_;
        update.priorityChanged = true;
    }
    // Once an alias has been made the field is no longer blank, so this runs again only after the
    // alias is cleared or replaced by a blank one. In mode 0 without an override the alias stays
    // blank.
    if (isBlankAlias(talker_.alias)) {
        if (aliasMode_ == 0 && !isBlankAlias(aliasOverride_)) {
            std::memcpy(talker_.alias, aliasOverride_, Rtp::kAliasLength);
            manufacturedAliasType_ = 1;
            aliasUpdated_ = true;
        } else if (aliasMode_ == 1) {
            // Four letters and 12 digits fill the field exactly, and the extra byte takes the NUL,
            // which is not copied: SSRC 0x1A2B3C4D gives "SSRC00001A2B3C4D".
            char text[Rtp::kAliasLength + 1];
            std::snprintf(text, sizeof(text), "SSRC%012X", ssrc_);
            std::memcpy(talker_.alias, text, Rtp::kAliasLength);
            manufacturedAliasType_ = 2;
            aliasUpdated_ = true;
        }
    }
    if (aliasUpdated_) {
        aliasUpdated_ = false;
        update.aliasChanged = true;
    }
}

void TalkerState::setRtcpAlias(const char* name) {
    // strncpy writes no NUL when the name has 16 or more characters; the extra zeroed byte ends
    // the text for the strlen in padAlias.
    char text[Rtp::kAliasLength + 1] = {};
    if (name != nullptr) {
        std::strncpy(text, name, Rtp::kAliasLength);
    }
    // receivedAlias_ is left alone, so the RTCP name stands until the talker sends a different
    // alias field.
    padAlias(talker_.alias, text);
    manufacturedAliasType_ = 0;
    aliasUpdated_ = true;
}

// The alias mode, the override and the forced priority are settings and survive.
void TalkerState::reset() {
    clearTalker(0);
    manufacturedAliasType_ = 0;
    txEnded_ = false;
}

// Carries the values as settle left them, so the ignore rules see a forced priority or a made
// alias, not the raw packet.
Rtp::ParsedHeaderExtension TalkerState::asExtension() const {
    Rtp::ParsedHeaderExtension stored;
    stored.valid = true;
    stored.flags = talker_.flags;
    stored.priority = talker_.priority;
    std::memcpy(stored.alias, talker_.alias, Rtp::kAliasLength);
    std::memcpy(stored.nodeId, talker_.nodeId, Rtp::kNodeIdLength);
    stored.transactionId = talker_.transactionId;
    return stored;
}

std::string TalkerState::aliasText(const std::uint8_t* alias) {
    std::string text(reinterpret_cast<const char*>(alias), Rtp::kAliasLength);
    // Without a NUL, find returns npos and substr keeps all 16 characters.
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    return Utils::replaceInvalidUtf8(text);
}

std::string TalkerState::nodeIdText(const std::uint8_t* nodeId) {
    static const std::uint8_t kNoNode[Rtp::kNodeIdLength] = {};
    std::string text;
    // A failed conversion also ends in an empty string, so callers never get partial text.
    if (std::memcmp(nodeId, kNoNode, sizeof(kNoNode)) != 0 && !Utils::uuidToString(nodeId, text)) {
        text.clear();
    }
    return text;
}
