// The host's request to record the default microphone into a file. Read only,
// never written.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class FileRecordingRequest : public ConfigurationObjectBase {
public:
    // Resets the members, then reads "id" and "fileName" (both required text)
    // and "maxMs". False for a null, empty or unparsable text, and when a
    // required key is absent or not text (the members read before it keep
    // their new values).
    bool deserialize(const char* text);
    // Fills sample values after a reset; `documenting` stays as it was.
    void initForDocumenting() override;

    // Chosen by the host; the recording is kept and reported under it.
    std::string id;
    // The file to record into; "null" records without writing a file. Checking
    // the path is the recording's concern.
    std::string fileName;
    // Longest recording, ms; the recording refuses more than 60000.
    std::uint32_t maxMs = 60000;
};

void from_json(const nlohmann::json& source, FileRecordingRequest& record);

}  // namespace ConfigurationObjects
