// The catalog of the JSON records the C interface reads and writes, taken
// from the records' own schema tables (config/RecordSchema.h): every key with
// its JSON kind, limits, default and meaning. tools/record-docs prints it as
// docs/records.md. Each record file adds its schemas through its describe
// function below; recordCatalog() calls them in the document's order.
#pragma once

#include <string>
#include <typeinfo>
#include <vector>

namespace ConfigurationObjects {

struct KeyDescription {
    enum class Reading { kDefaulted, kRequired, kNotRead };
    enum class Writing { kAlways, kSometimes, kNever };

    std::string key;
    // "boolean", "text", "integer", "number", "object", "array of ...".
    std::string type;
    // The range the member type holds, when narrower than the JSON kind.
    std::string limits;
    // The compact JSON value an absent key gives; empty for a nested record
    // (its own keys say) and for required or unread keys.
    std::string defaultValue;
    std::string meaning;
    Reading reading = Reading::kDefaulted;
    Writing writing = Writing::kAlways;
    // The record the key holds (itself or as array elements); null for none.
    const std::type_info* record = nullptr;
};

struct RecordDescription {
    std::string name;
    std::string summary;
    const std::type_info* type = nullptr;
    std::vector<KeyDescription> keys;
};

struct RecordSection {
    std::string title;
    std::string summary;
    std::vector<RecordDescription> records;
};

// Collects the records of one section; a record added twice keeps its first
// place.
class RecordCatalog {
public:
    void add(RecordDescription record);
    std::vector<RecordDescription> take();

private:
    std::vector<RecordDescription> records_;
};

// Every section in the document's order.
std::vector<RecordSection> recordCatalog();
// The name a catalog gives the record of `type`; empty when it lists none.
std::string recordNameOf(const std::vector<RecordSection>& sections, const std::type_info& type);

// The describe function of each record file.
void describeAudioDeviceDescriptorRecords(RecordCatalog& catalog);
void describeBridgeRecords(RecordCatalog& catalog);
void describeCertStoreRecords(RecordCatalog& catalog);
void describeCertificateDescriptorRecords(RecordCatalog& catalog);
void describeDiagnosticsRecords(RecordCatalog& catalog);
void describeDiscoveryConfigurationRecords(RecordCatalog& catalog);
void describeEnginePolicyRecords(RecordCatalog& catalog);
void describeEnginePolicyAudioRecords(RecordCatalog& catalog);
void describeEnginePolicyInternalsRecords(RecordCatalog& catalog);
void describeEnginePolicyNetworkingRecords(RecordCatalog& catalog);
void describeExternalCodecDescriptorRecords(RecordCatalog& catalog);
void describeExternalModuleRecords(RecordCatalog& catalog);
void describeFileRecordingRequestRecords(RecordCatalog& catalog);
void describeFipsCryptoSettingsRecords(RecordCatalog& catalog);
void describeGroupRecords(RecordCatalog& catalog);
void describeGroupConnectionDetailRecords(RecordCatalog& catalog);
void describeGroupCreationDetailRecords(RecordCatalog& catalog);
void describeGroupHealthReportRecords(RecordCatalog& catalog);
void describeGroupStatsRecords(RecordCatalog& catalog);
void describeGroupTalkersRecords(RecordCatalog& catalog);
void describeGroupTxDetailRecords(RecordCatalog& catalog);
void describeIdentityRecords(RecordCatalog& catalog);
void describeNetworkAddressRecords(RecordCatalog& catalog);
void describeNetworkDeviceDescriptorRecords(RecordCatalog& catalog);
void describeNetworkInterfaceDeviceRecords(RecordCatalog& catalog);
void describeOndrixDiscoveredGroupRecords(RecordCatalog& catalog);
void describePlatformDiscoveredServiceRecords(RecordCatalog& catalog);
void describePresenceDescriptorRecords(RecordCatalog& catalog);
void describeRiffDescriptorRecords(RecordCatalog& catalog);
void describeRtpProfileRecords(RecordCatalog& catalog);
void describeSecureSignatureRecords(RecordCatalog& catalog);
void describeSecurityCertificateRecords(RecordCatalog& catalog);
void describeTimelineQueryParametersRecords(RecordCatalog& catalog);
void describeTimelineRecords(RecordCatalog& catalog);
void describeTlsRecords(RecordCatalog& catalog);
void describeTransmissionRecords(RecordCatalog& catalog);
void describeTxAudioRecords(RecordCatalog& catalog);
void describeVeskapointRecords(RecordCatalog& catalog);
void describeVeskapointConnectionDetailRecords(RecordCatalog& catalog);

}  // namespace ConfigurationObjects
