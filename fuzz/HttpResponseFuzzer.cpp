// An HTTP response read the way the HTTP client reads it: bytes arriving in
// pieces of any size.
//
// Input: one byte giving the piece size (0 means the whole response at
// once), then the response bytes.
#include <algorithm>
#include <string>

#include "FuzzSupport.h"
#include "net/HttpResponseReader.h"

namespace {

using State = HttpResponseReader::State;

// Feeds `response` in pieces of `piece` bytes (all at once when 0), checking
// what the reader promises after every piece.
HttpResponseReader readInPieces(const std::vector<std::uint8_t>& response, std::size_t piece) {
    HttpResponseReader reader;
    std::size_t offset = 0;
    State previous = reader.state();
    do {
        const std::size_t n = piece == 0 ? response.size() : std::min(piece, response.size() - offset);
        const State state = reader.feed(response.data() + offset, n);
        offset += n;
        FUZZ_CHECK(state == reader.state(), "feed returns the state");
        FUZZ_CHECK(previous == State::kHead || state == previous || (previous == State::kBody && state == State::kComplete),
                   "the state only moves forward");
        previous = state;
        if (state == State::kHead || state == State::kMalformed) {
            FUZZ_CHECK(reader.statusCode() == 0 || state == State::kHead, "no status before a whole head");
            FUZZ_CHECK(reader.body().empty(), "no body before a whole head");
        } else {
            FUZZ_CHECK(reader.body().size() <= reader.bodyLength(), "the body never exceeds its Content-Length");
            FUZZ_CHECK(reader.bodyBytesMissing() == reader.bodyLength() - reader.body().size(), "missing bytes add up");
            FUZZ_CHECK((state == State::kComplete) == (reader.bodyBytesMissing() == 0), "complete once nothing is missing");
            FUZZ_CHECK(reader.head().headers.size() <= HttpResponseReader::kMaxHeaderFields, "field limit");
        }
        const std::size_t next = reader.nextReadSize();
        FUZZ_CHECK(next <= HttpResponseReader::kReadChunkBytes, "reads are bounded");
        FUZZ_CHECK((next == 0) == (state == State::kComplete || state == State::kMalformed), "asks for more until done");
    } while (offset < response.size());
    return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::size_t piece = input.byte();
    const std::vector<std::uint8_t> response = input.rest();

    const HttpResponseReader whole = readInPieces(response, 0);
    const HttpResponseReader pieces = readInPieces(response, piece);
    // A head split anywhere reads as the same head, unless the pieces ended
    // the head before the limit the whole text passed (never the other way).
    if (whole.state() != State::kMalformed && pieces.state() != State::kMalformed) {
        FUZZ_CHECK(whole.state() == pieces.state(), "piece size does not change the outcome");
        FUZZ_CHECK(whole.statusCode() == pieces.statusCode(), "piece size does not change the status");
        FUZZ_CHECK(whole.body() == pieces.body(), "piece size does not change the body");
    }

    std::uint64_t length = 0;
    const std::string text(response.begin(), response.end());
    if (HttpResponseReader::parseContentLength(text, length)) {
        FUZZ_CHECK(!text.empty() && text.size() <= 63 &&
                       std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }),
                   "only 1 to 63 digits are a length");
        FUZZ_CHECK(std::to_string(length).size() <= text.size(), "the value fits the digits");
    }
    return 0;
}
