/*
 * Builds the record documentation as titled sections, each filled by running a fixed list of
 * describe functions. The table in plan() decides everything about the layout: the order of
 * sections, and within a section the order in which its functions append their records.
 * recordCatalog() walks that table and gives every section a fresh RecordCatalog, so duplicates
 * are dropped within a section but not across sections. A describe function that is missing from
 * the table contributes nothing to the result. recordNameOf() then searches the finished sections
 * by C++ type.
 */
#include "config/RecordCatalog.h"

#include <algorithm>
#include <utility>

namespace ConfigurationObjects {
namespace {

using Describe = void (*)(RecordCatalog&);

// One row of the table: the section's heading texts and the functions that fill it, called in the
// order listed.
struct SectionPlan {
    const char* title;
    const char* summary;
    std::vector<Describe> files;
};

std::vector<SectionPlan> plan() {
    return {
        {"Engine policy",
         "The policy text of ondrixInitialize (`enginePolicyJson`): one object whose sections configure the "
         "engine as a whole.",
         {describeEnginePolicyRecords, describeEnginePolicyNetworkingRecords, describeEnginePolicyAudioRecords,
          describeEnginePolicyInternalsRecords, describeDiscoveryConfigurationRecords, describeTlsRecords,
          describeExternalModuleRecords, describeExternalCodecDescriptorRecords}},
        {"User identity", "The identity text of ondrixInitialize (`userIdentityJson`).", {describeIdentityRecords}},
        {"Group definition",
         "The group text of ondrixCreateGroup and ondrixReconfigureGroup (which reads only \"audio\" "
         "\"inputId\" and \"outputId\", and \"txAudio\" \"enabled\" as the condition of a new "
         "microphone), and the text of the asset events.",
         {describeGroupRecords, describeNetworkAddressRecords, describeTxAudioRecords, describeRtpProfileRecords,
          describeVeskapointRecords, describeDiagnosticsRecords}},
        {"Transmit and payload records",
         "The parameters of ondrixBeginGroupTxAdvanced, and the descriptions of blobs, RTP payloads and RFC 4733 "
         "events sent and received.",
         {describeTransmissionRecords}},
        {"Bridge definition", "The bridge text of ondrixCreateBridge.", {describeBridgeRecords}},
        {"Presence descriptor",
         "The presence descriptor a presence group announces and onGroupNodeDiscovered carries.",
         {describePresenceDescriptorRecords}},
        {"Reports and details",
         "What the group events carry: the talker list, the statistics and health reports, and the detail "
         "records of an event's extra text; and the connection detail of the relay link events.",
         {describeGroupTalkersRecords, describeGroupStatsRecords, describeGroupHealthReportRecords,
          describeGroupConnectionDetailRecords, describeGroupCreationDetailRecords, describeGroupTxDetailRecords,
          describeVeskapointConnectionDetailRecords}},
        {"Devices",
         "The texts of the audio and network device registrations and lists.",
         {describeAudioDeviceDescriptorRecords, describeNetworkDeviceDescriptorRecords,
          describeNetworkInterfaceDeviceRecords}},
        {"Timelines, recordings and files",
         "Timeline queries, the timeline's events and reports, file recordings and the description of a "
         "recording file.",
         {describeTimelineQueryParametersRecords, describeTimelineRecords, describeFileRecordingRequestRecords,
          describeRiffDescriptorRecords}},
        {"Certificates, signatures and crypto",
         "The certificate store's texts, the certificate and signature descriptions, and the FIPS switch.",
         {describeCertStoreRecords, describeCertificateDescriptorRecords, describeSecurityCertificateRecords,
          describeSecureSignatureRecords, describeFipsCryptoSettingsRecords}},
        {"Discovery",
         "What discovery reports and what the host reports of its platform's services.",
         {describeOndrixDiscoveredGroupRecords, describePlatformDiscoveredServiceRecords}},
    };
}

}  // namespace

// `record.type` must be set, because the comparison dereferences it for the new record and for
// those already listed. A repeat is dropped whole, name and keys included: adding A, B, A leaves
// A, B with A as first described.
void RecordCatalog::add(RecordDescription record) {
    // Compares the type_info objects, not their addresses, since one type may have more than one
    // type_info object.
    const bool known = std::any_of(records_.begin(), records_.end(),
                                   [&](const RecordDescription& listed) { return *listed.type == *record.type; });
    if (!known) {
        records_.push_back(std::move(record));
    }
}

// Moves the list out, so the catalog is spent afterwards; recordCatalog() calls this once, after
// the section's last describe function.
std::vector<RecordDescription> RecordCatalog::take() {
    return std::move(records_);
}

std::vector<RecordSection> recordCatalog() {
    std::vector<RecordSection> sections;
    for (const SectionPlan& section : plan()) {
        // Declared inside the loop so that a type listed in an earlier section can be listed again
        // in this one.
        RecordCatalog catalog;
        for (const Describe describe : section.files) {
            describe(catalog);
        }
        sections.push_back({section.title, section.summary, catalog.take()});
    }
    return sections;
}

// Scans in document order, so a type present in two sections gets the name from the earlier one.
// `type` is a reference: a caller holding a KeyDescription must check its `record` for null first.
std::string recordNameOf(const std::vector<RecordSection>& sections, const std::type_info& type) {
    for (const RecordSection& section : sections) {
        for (const RecordDescription& record : section.records) {
            if (*record.type == type) {
                return record.name;
            }
        }
    }
    return {};
}

}  // namespace ConfigurationObjects
