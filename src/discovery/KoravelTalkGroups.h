// A Koravel device's talk-group document, fetched from the LOCATION of its
// announcement: {"talkGroups": [group definitions], "thingInfo": {"id": ...}}.
// Each talk group becomes an asset whose node id is the device's id; the
// discovery manager keys it by the group's id and lets it live until the
// device's service goes. Pure: no tables, no I/O.
#pragma once

#include <string_view>
#include <vector>

#include "config/TalkgroupAsset.h"

class RateLimitedLines;

namespace Discovery {

// Fills `assets` with one asset per readable element of "talkGroups", in
// order, at most kMaxTalkGroupsPerDocument (ReportedService.h; the warning
// "koravel document names %zu talk groups: the first %zu are taken" drops the
// rest): the element read as a group definition (config/Group.h: "type" and
// "id" required, defaults for the rest) and "thingInfo"."id" as the node id.
// An element that does not read, or a document without a text
// "thingInfo"."id", is skipped without a message; a "talkGroups" that is not
// an array gives no assets. True also when every element was skipped.
//
// False, with `assets` empty: an empty text, one that is not a JSON document
// (config/JsonText.h), and a "talkGroups" that is missing, null or an empty
// array, the last with the error line "no talk group elements found" (tag
// "KoravelParser"). The caller logs its own line for a failure. The lines go
// through `lines` when given.
bool parseKoravelTalkGroups(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, std::string_view document,
                            RateLimitedLines* lines = nullptr);

}  // namespace Discovery
