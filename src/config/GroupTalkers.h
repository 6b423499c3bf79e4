// Who a group currently hears, sent to the host (plain, compact text) when the
// list's text changes. Report records: written only, never read.
//
// Alias and node identifier come from packets. The code that fills them must
// first replace invalid UTF-8 (Utils::replaceInvalidUtf8): a record holding
// such bytes serializes as "{}", which would blank the whole list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Where a talker's listed alias comes from.
enum ManufacturedAliasType : std::int32_t {
    // The talker's own alias.
    matNone = 0,
    // The group's anonymous alias: the talker sent none.
    matAnonymous = 1,
    // "SSRC" and the SSRC as 12 upper-case hexadecimal digits: the talker sent
    // none.
    matSsrc = 2,
};

// One talker of a group.
class TalkerInformation : public ConfigurationObjectBase {
public:
    // At most 16 characters, white space trimmed at both ends; or the stand-in
    // that `manufacturedAliasType` names.
    std::string alias;
    // Braced GUID text; empty when the talker sent none.
    std::string nodeId;
    // Flags of the talker's last header extension.
    std::uint16_t rxFlags = 0;
    // 0 to 255.
    std::int32_t txPriority = 0;
    std::uint32_t txId = 0;
    // Further talkers identical to this one; the group lists one element per
    // talker and leaves it 0.
    std::int32_t duplicateCount = 0;
    std::uint16_t aliasSpecializer = 0;
    // The group mutes this talker on receive.
    bool rxMuted = false;
    std::uint32_t ssrc = 0;
    ManufacturedAliasType manufacturedAliasType = matNone;
};

class GroupTalkers : public ConfigurationObjectBase {
public:
    // Empties the list.
    void clear();
    // Compact text (indent -1) or multi-line; "{}" when writing fails.
    std::string serialize(int indent) const;

    // In the order the group keeps its per-talker receive processors.
    std::vector<TalkerInformation> list;
};

void to_json(nlohmann::json& target, const TalkerInformation& record);
void to_json(nlohmann::json& target, const GroupTalkers& record);

}  // namespace ConfigurationObjects
