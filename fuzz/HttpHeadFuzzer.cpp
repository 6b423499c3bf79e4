// HTTP/1.x heads: the lenient whole-text parser (responses, SSDP datagrams),
// the strict incremental response parser of the HTTP clients, and the check
// of a WebSocket upgrade answer.
//
// Input: the received text.
#include <cctype>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "crypto/WebSocketAccept.h"
#include "foundation/HttpMessageHead.h"

namespace {

// The RFC 6455 example: an answer carrying this accept value passes.
constexpr char kWebSocketKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
// The handshake derives this from the key above (base64 of the SHA-1 of the key followed by the
// protocol's fixed GUID), so the two constants must change together.
constexpr char kWebSocketAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Shared by the lenient and the strict checks. Because a lookup must return the value of the very
// entry it came from, a head holding one name twice with different values fails here.
void checkFields(const HttpMessageHead& head) {
    for (const auto& [name, value] : head.headers) {
        for (const char c : name) {
            // The casts keep bytes from 0x80 up from reaching tolower as negative values, which
            // would be undefined behaviour.
            FUZZ_CHECK(std::tolower(static_cast<unsigned char>(c)) == static_cast<unsigned char>(c),
                       "field names are lower case");
        }
        FUZZ_CHECK(head.getHeader(name) == value, "getHeader finds every field");
        std::string upper = name;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        FUZZ_CHECK(head.getHeader(upper) == value, "getHeader ignores case");
    }
}

void checkLenient(std::string_view text) {
    const HttpMessageHead head = parseHttpMessageHead(text);
    checkFields(head);
    FUZZ_CHECK(head.body.size() <= text.size() && text.ends_with(head.body), "the body ends the text");

    // A marker text shows that the call really writes the string: success must clear it and a
    // refusal must replace it.
    std::string error = "unchanged";
    if (checkWebSocketUpgradeResponse(head, kWebSocketKey, error)) {
        FUZZ_CHECK(error.empty(), "no error on success");
        // Checked in one direction only, since an answer with the right value may still be refused
        // for another reason.
        FUZZ_CHECK(head.getHeader("sec-websocket-accept") == kWebSocketAccept, "accepted only with the right value");
    } else {
        FUZZ_CHECK(!error.empty() && error != "unchanged", "a refusal says why");
    }
}

// A head arriving piece by piece must be seen as incomplete until its blank
// line is in, and as the same head afterwards.
void checkStrict(std::string_view text, std::size_t maxFields, std::size_t maxBytes) {
    HttpMessageHead head;
    // A positive result is the head's length in bytes, so the body starts at that offset in the
    // text.
    const long result = parseHttpResponseHead(text, head, maxFields, maxBytes);
    FUZZ_CHECK(result == kHttpHeadIncomplete || result == kHttpHeadMalformed || result > 0, "result range");
    if (result > 0) {
        const auto length = static_cast<std::size_t>(result);
        FUZZ_CHECK(length <= text.size() && length <= maxBytes, "the head lies inside the text and the limit");
        FUZZ_CHECK(head.body.empty(), "the strict parser leaves the body to the caller");
        FUZZ_CHECK(head.headers.size() <= maxFields, "field count within the limit");
        FUZZ_CHECK(head.statusCode >= 0 && head.statusCode <= 999, "three-digit status (\"000\" included)");
        FUZZ_CHECK(head.version.starts_with("HTTP/"), "HTTP version");
        checkFields(head);
        HttpMessageHead again;
        // Parsing exactly the head's bytes shows that nothing after the head influenced the first
        // result.
        FUZZ_CHECK(parseHttpResponseHead(text.substr(0, length), again, maxFields, maxBytes) == result,
                   "the head alone parses the same");
        FUZZ_CHECK(again.headers == head.headers && again.statusCode == head.statusCode &&
                       again.reason == head.reason && again.version == head.version,
                   "the head alone gives the same record");
        // For a 40-byte head the cuts are 39 bytes, which lacks only the last byte, and 20 bytes.
        for (const std::size_t cut : {length - 1, length / 2}) {
            HttpMessageHead part;
            FUZZ_CHECK(parseHttpResponseHead(text.substr(0, cut), part, maxFields, maxBytes) == kHttpHeadIncomplete,
                       "a cut head is incomplete, not malformed");
        }
    } else if (result == kHttpHeadIncomplete) {
        // Past the limit the answer must be malformed, or a caller would wait for more input
        // forever: with a limit of 200, 201 bytes without a complete head may not be called
        // incomplete.
        FUZZ_CHECK(text.size() <= maxBytes, "an incomplete head is within the limit");
        HttpMessageHead part;
        FUZZ_CHECK(
            parseHttpResponseHead(text.substr(0, text.size() / 2), part, maxFields, maxBytes) == kHttpHeadIncomplete,
            "a part of an incomplete head is incomplete");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkLenient(text);
    checkStrict(text, 64, 64 * 1024);
    // Tight limits let short inputs reach the field and size limits, which the generous pass above
    // rarely does.
    checkStrict(text, 3, 200);
    return 0;
}
