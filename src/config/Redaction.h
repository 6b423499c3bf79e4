// The one way policy, identity, group and other configuration texts reach a
// log: secrets replaced, and nothing of a text that does not parse.
#pragma once

#include <string>
#include <string_view>

namespace ConfigurationObjects {

// The text that stands in for a secret value.
inline constexpr std::string_view kRedactedValue = "***";

// Returns `jsonText` as compact JSON (keys sorted) with, at any depth and in
// arrays:
//  - the value of every key "key", "certificateKey", "cryptoPassword" and
//    "password" replaced by "***", whatever its kind; null and the empty text
//    are kept, so a log still shows that a secret is missing;
//  - every text value that holds a PEM private key ("-----BEGIN ... PRIVATE
//    KEY-----") replaced by "***".
// A text that does not parse by the record layer's rules gives a short
// description naming its length and why parsing stopped
// (describeJsonParseFailure), never any of its bytes: "<unparsable JSON text:
// 57 bytes, syntax error at byte offset 12>". Never throws.
std::string redactSecrets(std::string_view jsonText) noexcept;

}  // namespace ConfigurationObjects
