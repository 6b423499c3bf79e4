/*
 * Parses the text once, finds the group array and the device id in it, then converts the array
 * element by element, giving each asset a copy of that id. Problems are handled at two levels: one
 * with the document ends the call, while one with an element costs only that element. The caller's
 * vector is filled in place, so it is emptied at the start and again if an exception ends the
 * work.
 */
#include "discovery/KoravelTalkGroups.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "config/JsonText.h"
#include "config/RecordFields.h"
#include "discovery/ReportedService.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"

namespace Discovery {
namespace {

constexpr const char* kTag = "KoravelParser";

// thingInfo.id when it is a text.
const std::string* deviceIdOf(const nlohmann::json& document) {
    const auto info = document.find("thingInfo");
    if (info == document.end() || !info->is_object()) {
        return nullptr;
    }
    const auto id = info->find("id");
    return id != info->end() && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool parseKoravelTalkGroups(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, std::string_view document,
                            RateLimitedLines* lines) {
    assets.clear();
    try {
        nlohmann::json root;
        if (document.empty() || !ConfigurationObjects::parseJsonText(document, root)) {
            return false;
        }
        // A root that is not an object yields end(), the same as a missing key, so both take the
        // error path below.
        const auto groups = root.is_object() ? root.find("talkGroups") : root.end();
        if (groups == root.end() || groups->is_null() || (groups->is_array() && groups->empty())) {
            RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "no talk group elements found");
            return false;
        }
        const std::string* deviceId = deviceIdOf(root);
        if (!groups->is_array() || deviceId == nullptr) {
            return true;
        }
        for (const nlohmann::json& element : *groups) {
            // Counts assets kept, not elements visited: 1030 elements of which 10 do not read give
            // 1020 assets and no warning. Exactly 1024 good ones end the loop without a warning
            // too.
            if (assets.size() == kMaxTalkGroupsPerDocument) {
                RateLimitedLines::writeTo(lines, ILogger::kWarning, kTag,
                                          "koravel document names %zu talk groups: the first %zu are taken",
                                          groups->size(), kMaxTalkGroupsPerDocument);
                break;
            }
            ConfigurationObjects::TalkgroupAsset asset;
            try {
                from_json(element, asset.group);
            } catch (const ConfigurationObjects::RequiredKeyMissing&) {
                continue;
            } catch (const nlohmann::json::exception&) {
                continue;
            }
            asset.id = *deviceId;
            assets.push_back(std::move(asset));
        }
        return true;
    } catch (const std::exception&) {
        // Exceptions the inner handlers do not take, such as std::bad_alloc, arrive here with some
        // assets possibly stored already.
        assets.clear();
        return false;
    }
}

}  // namespace Discovery
