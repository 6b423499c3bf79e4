// EventEnvelopeReader: the plain members of a wrapped event text
// ({"ondrixEvent": <event>, ...}: a JSON event file, a WAVE file's "json"
// chunk), read as the text streams by. The whole text is parsed by the
// project's JSON rules, but only the members asked for are kept: the
// attachments an event carries, of any size the host gave them, are checked
// and passed over, never built into a document. A rebuild thus holds an
// event's text and little more, where a document of it takes some twenty
// times the text.
//
// Free function without state; any thread; never throws.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

namespace EventEnvelope {

// The key that wraps the event.
inline constexpr std::string_view kWrapperKey = "ondrixEvent";

// Parses `text` by the rules of ConfigurationObjects::parseJsonText: one
// JSON document with only white space around it, strings valid UTF-8,
// nesting at most kMaxJsonNestingDepth levels; false for a text it refuses
// (and when memory runs out), `out` then untouched. Otherwise `out` is the
// document reduced to what a reader of the event's plain members can ask
// of it, with the same answers:
//   - a document that is not an object: null;
//   - an object without kWrapperKey: an empty object;
//   - otherwise {kWrapperKey: v}, v taken from the key's last occurrence (a
//     key given twice counts with its last value, as in the document): null
//     when that value is not an object, else an object holding those of
//     `members` that it holds at its own level, each with its last value:
//     a scalar as it is, an array or object as an empty one of its kind.
// What the reduction holds is at most the members' own values: the rest of
// the text costs the parser no more than its longest string.
bool read(std::string_view text, std::span<const std::string_view> members, nlohmann::json& out) noexcept;

}  // namespace EventEnvelope
