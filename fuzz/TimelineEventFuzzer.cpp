// The timeline event reader (TimelineEvent::fromJson), which reads event
// files during a rebuild and rows' metadata during a query. An event it
// accepts is written back (wrapped) and must read back, and its second
// writing must equal its first: what a rebuild stores, a later query and
// rebuild read the same way.
//
// Input: the whole input is the text.
#include <string>

#include "FuzzSupport.h"
#include "timeline/TimelineEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::string_view text = input.restAsText();

    TimelineEvent first;
    if (!first.fromJson(text)) {
        return 0;
    }
    FUZZ_CHECK(first.metadata() != nullptr, "an accepted text keeps its event object");
    const std::string written = first.toJson(true);

    TimelineEvent second;
    FUZZ_CHECK(second.fromJson(written), "an accepted event's own text reads back");
    FUZZ_CHECK(second.id == first.id && second.type == first.type && second.started == first.started &&
                   second.ended == first.ended && second.inProgress == first.inProgress &&
                   second.archived == first.archived && second.uri == first.uri,
               "the read-back event keeps its identity and times");
    FUZZ_CHECK(second.toJson(true) == written, "writing is stable after one read");
    return 0;
}
