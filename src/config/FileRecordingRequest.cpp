/*
 * Reads the host's recording request and supplies its sample values; the limits and the path are
 * left for the recording to check.
 */
#include "config/FileRecordingRequest.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Request = FileRecordingRequest;

// clang-format off
constexpr auto kFileRecordingRequestSchema = recordSchema<Request>(
    requiredField("id", &Request::id)
        .means("Chosen by the host; the recording is kept and reported under it."),
    requiredField("fileName", &Request::fileName)
        .means("The file to record into; \"null\" records without writing a file."),
    optionalField("maxMs", &Request::maxMs, 60000)
        .means("Longest recording, ms; at most 60000."));
// clang-format on

}  // namespace

bool FileRecordingRequest::deserialize(const char* text) {
    return deserializeAs<FileRecordingRequest>(text);
}

// The sample length of 10000 ms stays below the 60000 ms ceiling, so the example is a request the
// recording's limit admits.
void FileRecordingRequest::initForDocumenting() {
    resetToConstructed(*this);
    id = "1-2-3-4-5-6-7-8-9";
    fileName = "/tmp/test.wav";
    maxMs = 10000;
}

// Keys are read in schema order: {"id":"a"} fails at "fileName" with id already "a". A maxMs of
// 90000 is stored unchanged, as the schema sets no upper bound.
void from_json(const nlohmann::json& source, FileRecordingRequest& record) {
    kFileRecordingRequestSchema.read(source, record);
}

void describeFileRecordingRequestRecords(RecordCatalog& catalog) {
    kFileRecordingRequestSchema.describeTo(
        catalog, "FileRecordingRequest",
        "The request of ondrixBeginFileRecording: record the default microphone into a file.");
}

}  // namespace ConfigurationObjects
