// EventEnvelopeReader: the plain members of a wrapped event text
// ({"ondrixEvent": <event>, ...}: a JSON event file, a WAVE file's "json"
// chunk), read as the text streams by. The whole text is checked by the
// project's JSON rules, but only the members asked for are kept: the
// attachments an event carries, of any size the host gave them, are checked
// and passed over, never built into a document, nor copied. A rebuild thus
// holds an event's text and little more, where a document of it takes some
// twenty times the text. The check is a scanner of its own, quicker than
// nlohmann's lexer (in the Release build, 0.4 s against 2.5 s over 100 MiB
// of [0,0,...], 0.1 s against 2.9 s over a string of 100 MiB); the values
// it keeps are read by nlohmann from their own bytes.
//
// Free function without state; any thread; never throws.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "config/JsonText.h"

namespace EventEnvelope {

// The key that wraps the event.
inline constexpr std::string_view kWrapperKey = "ondrixEvent";

// The nesting of event texts. A host's note (an event's "jsonAttachment")
// nests at most as deep as any JSON text the engine takes. The engine's
// texts around it, {"ondrixEvent":{...,"jsonAttachment":<note>},
// "signature":{...}} (an event file, a WAVE file's "json" chunk, a row's
// metadata), put the envelope's levels on top, and every reader of them
// allows exactly those: a note the engine takes is read back wherever it
// is stored.
inline constexpr int kMaxNoteNestingDepth = ConfigurationObjects::kMaxJsonNestingDepth;
// The wrapping object and the event object.
inline constexpr int kEnvelopeNestingDepth = 2;
inline constexpr int kMaxEventNestingDepth = kMaxNoteNestingDepth + kEnvelopeNestingDepth;

// Checks `text` by the rules of ConfigurationObjects::parseJsonText with
// kMaxEventNestingDepth, with its verdict on every text: one JSON document
// with only white space around it (a byte order mark before it, or a NUL
// after it that ends the text, as nlohmann reads them), strings valid
// UTF-8, numbers finite as doubles, nesting at most kMaxEventNestingDepth
// levels; false for a text it refuses (and when memory runs out), `out`
// then untouched. Otherwise `out` is the document reduced to what a reader
// of the event's plain members can ask of it, with the same answers:
//   - a document that is not an object: null;
//   - an object without kWrapperKey: an empty object;
//   - otherwise {kWrapperKey: v}, v taken from the key's last occurrence (a
//     key given twice counts with its last value, as in the document): null
//     when that value is not an object, else an object holding those of
//     `members` that it holds at its own level, each with its last value:
//     a scalar as it is, an array or object as an empty one of its kind.
// What the reduction holds is at most the members' own values: the rest of
// the text costs the scanner nothing but the call stack of its nesting.
bool read(std::string_view text, std::span<const std::string_view> members, nlohmann::json& out) noexcept;

}  // namespace EventEnvelope
