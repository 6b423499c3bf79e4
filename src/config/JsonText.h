// JSON text in and out of the record layer: one strict parser and one writer
// with the settings every record text uses.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace ConfigurationObjects {

// Deepest nesting of arrays and objects a parsed text may have.
inline constexpr int kMaxJsonNestingDepth = 128;

// Parses `text` as exactly one JSON document with only white space around it:
// no comments, strings must be valid UTF-8, nesting at most `maxDepth`
// levels. A key given twice counts with its last value. On success fills
// `out` and returns true; otherwise returns false and leaves `out` untouched
// (the library's error text is discarded). A deeper `maxDepth` is for texts
// the engine itself wraps around a value held to kMaxJsonNestingDepth.
bool parseJsonText(std::string_view text, nlohmann::json& out, int maxDepth = kMaxJsonNestingDepth) noexcept;

// Whether `text` nests arrays and objects deeper than `maxDepth` levels,
// counting brackets outside strings over the whole text (parseJsonText's
// first check). Exact for well-formed text; for malformed text the answer
// does not matter to parseJsonText, which refuses it anyway.
bool nestsDeeperThan(std::string_view text, int maxDepth) noexcept;

// Why `text` does not parse by parseJsonText's rules, told without any of its
// bytes (a log may show it): "empty", "syntax error at byte offset <n>" (n
// counted from 0: the byte at which parsing stopped), "unexpected end of
// text" (the text ends before its document does), "nesting deeper than 128
// levels", or "not readable" (memory ran out). Empty when the text parses.
std::string describeJsonParseFailure(std::string_view text) noexcept;

// Writes `value` as text: indent < 0 gives compact text without any white
// space, indent >= 0 the multi-line form with that many spaces per level.
// Keys come out in ascending byte order, characters outside ASCII as UTF-8
// (not escaped). Returns false, leaving `out` untouched, when a text value is
// not valid UTF-8 or memory runs out.
bool writeJsonText(const nlohmann::json& value, int indent, std::string& out) noexcept;

// writeJsonText, with "{}" as the result of a failure.
std::string dumpJsonText(const nlohmann::json& value, int indent) noexcept;

}  // namespace ConfigurationObjects
