// JSON texts from hosts, peers and files: the strict JSON reader and writer,
// and every record that is read from a whole text.
//
// A record that reads a text must write what it read so that it reads back
// the same: once written, its value survives reading and writing unchanged.
//
// Input:
//   0     what reads the text: 0 the plain JSON reader, else an index + 1
//         into kRecords
//   1...  the text
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "config/AudioDeviceDescriptor.h"
#include "config/Bridge.h"
#include "config/CertStoreRecords.h"
#include "config/CertificateDescriptor.h"
#include "config/EnginePolicy.h"
#include "config/ExternalCodecDescriptor.h"
#include "config/FileRecordingRequest.h"
#include "config/FipsCryptoSettings.h"
#include "config/Group.h"
#include "config/Identity.h"
#include "config/JsonText.h"
#include "config/NetworkDeviceDescriptor.h"
#include "config/PlatformDiscoveredService.h"
#include "config/PresenceDescriptor.h"
#include "config/SecureSignature.h"
#include "config/SecurityCertificate.h"
#include "config/TimelineQueryParameters.h"
#include "config/TransmissionRecords.h"

namespace {

namespace co = ConfigurationObjects;

using Check = void (*)(const char* text);

// Records the system reads but never writes.
template <class Record>
void readOnly(const char* text) {
    Record record;
    record.deserialize(text);
    record.toString();
}

// The record's written value, or false when the text does not read.
template <class Record>
bool readAndWrite(const char* text, nlohmann::json& written) {
    Record record;
    if (!record.deserialize(text)) {
        return false;
    }
    record.toString();
    to_json(written, record);
    return true;
}

template <class Record>
void roundTrip(const char* text) {
    nlohmann::json written;
    if (!readAndWrite<Record>(text, written)) {
        return;
    }
    // A reader may complete what a text leaves out (default addresses of a
    // member that is present, say) so the first written value can differ from
    // the second; from then on the value must stay the same.
    std::string writtenText;
    FUZZ_CHECK(co::writeJsonText(written, -1, writtenText), "what was read can be written");
    nlohmann::json second;
    FUZZ_CHECK(readAndWrite<Record>(writtenText.c_str(), second), "the written text reads back");
    FUZZ_CHECK(co::writeJsonText(second, -1, writtenText), "what was read again can be written");
    nlohmann::json third;
    FUZZ_CHECK(readAndWrite<Record>(writtenText.c_str(), third) && third == second, "the record round trips");
}

constexpr Check kRecords[] = {
    roundTrip<co::EnginePolicy>,
    roundTrip<co::Identity>,
    roundTrip<co::Group>,
    roundTrip<co::PresenceDescriptor>,
    roundTrip<co::AudioDeviceDescriptor>,
    roundTrip<co::CertStore>,
    roundTrip<co::CertStoreDescriptor>,
    roundTrip<co::CertificateDescriptor>,
    roundTrip<co::SecureSignature>,
    roundTrip<co::SecurityCertificate>,
    roundTrip<co::AdvancedTxParams>,
    roundTrip<co::BlobInfo>,
    roundTrip<co::PlatformDiscoveredService>,
    readOnly<co::Bridge>,
    readOnly<co::ExternalCodecDescriptor>,
    readOnly<co::FileRecordingRequest>,
    readOnly<co::FipsCryptoSettings>,
    readOnly<co::NetworkDeviceDescriptor>,
    readOnly<co::TimelineQueryParameters>,
};

// A parsed document written in either form parses to the same value.
void checkJsonText(std::string_view text) {
    nlohmann::json value;
    if (!co::parseJsonText(text, value)) {
        return;
    }
    for (const int indent : {-1, 2}) {
        std::string written;
        FUZZ_CHECK(co::writeJsonText(value, indent, written), "a parsed document can be written");
        nlohmann::json again;
        FUZZ_CHECK(co::parseJsonText(written, again), "the written text parses");
        FUZZ_CHECK(again == value, "the document round trips");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::uint8_t reader = input.byte();
    const std::string text(input.restAsText());
    if (reader == 0) {
        checkJsonText(text);
    } else if (reader <= std::size(kRecords)) {
        kRecords[reader - 1](text.c_str());
    }
    return 0;
}
