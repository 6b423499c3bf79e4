/*
 * Converts the certificate store's records to and from JSON, in two families: the store document,
 * with its certificates and keys, and the descriptor that reports on an open store. Field tables
 * do the work, and the key/value pair is shared by both families. The document is read strictly,
 * because it is saved again later: a list that is present but cannot be read whole makes the read
 * fail after everything else has been read. The descriptor has no such check.
 */
#include "config/CertStoreRecords.h"

#include <string_view>

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kKvPairSchema = recordSchema<KvPair>(
    optionalField("key", &KvPair::key),
    optionalField("value", &KvPair::value));

// The two required fields make an element without them throw, which in turn makes the store's
// certificate list count as unreadable.
constexpr auto kCertificateSchema = recordSchema<CertStoreCertificate>(
    requiredField("id", &CertStoreCertificate::id)
        .means("Unique within a store; compared exactly. Required when read."),
    requiredField("certificatePem", &CertStoreCertificate::certificatePem)
        .means("Required when read."),
    optionalField("privateKeyPem", &CertStoreCertificate::privateKeyPem)
        .means("Empty when the element has no key."),
    optionalField("tags", &CertStoreCertificate::tags)
        .means("Tag names separated by any of space, ',', ';' and tab."));

// The lists are read by hand (see from_json below); the schema writes them.
constexpr auto kCertStoreSchema = recordSchema<CertStore>(
    optionalField("id", &CertStore::id),
    notReadField("certificates", &CertStore::certificates),
    notReadField("kvp", &CertStore::kvp));

// Carries only whether a private key exists, never the key itself, so a descriptor can be reported
// without it.
constexpr auto kCertStoreCertificateElementSchema = recordSchema<CertStoreCertificateElement>(
    optionalField("id", &CertStoreCertificateElement::id),
    optionalField("hasPrivateKey", &CertStoreCertificateElement::hasPrivateKey, false),
    optionalField("tags", &CertStoreCertificateElement::tags),
    optionalField("certificatePem", &CertStoreCertificateElement::certificatePem)
        .means("Written only when not empty; the store fills it when asked to include the "
               "certificates.")
        .writtenWhen([](const CertStoreCertificateElement& e) { return !e.certificatePem.empty(); }));

constexpr auto kCertStoreDescriptorSchema = recordSchema<CertStoreDescriptor>(
    optionalField("id", &CertStoreDescriptor::id),
    optionalField("fileName", &CertStoreDescriptor::fileName)
        .means("The file the store was opened from."),
    optionalField("version", &CertStoreDescriptor::version, 0)
        .means("The store file's format version and flags bytes."),
    optionalField("flags", &CertStoreDescriptor::flags, 0),
    ifPresentField("certificates", &CertStoreDescriptor::certificates)
        .means("In the store's order."),
    ifPresentField("kvp", &CertStoreDescriptor::kvp));
// clang-format on

// The if-present rule, except that a present value which does not read whole
// is reported: false when the key is present and the list stays as it was.
template <class List>
bool readListIfPresent(std::string_view key, List& list, const nlohmann::json& source) {
    // Three cases: an absent key gives true, a list read whole gives true, and a key whose list
    // could not be read gives false. A source that is not an object counts as lacking the key, so
    // it passes here.
    const bool present = source.is_object() && source.contains(key);
    return getIfPresent(key, list, source) || !present;
}

}  // namespace

// Going back to a freshly constructed record means a member added later is reset too, without a
// change here.
void CertStore::clear() {
    resetToConstructed(*this);
}

void CertStoreDescriptor::clear() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, KvPair& record) {
    kKvPairSchema.read(source, record);
}
void to_json(nlohmann::json& target, const KvPair& record) {
    kKvPairSchema.write(target, record);
}

void from_json(const nlohmann::json& source, CertStoreCertificate& record) {
    kCertificateSchema.read(source, record);
}
// The output includes the private key as plain PEM text, so it needs the same care as the key.
void to_json(nlohmann::json& target, const CertStoreCertificate& record) {
    kCertificateSchema.write(target, record);
}

void from_json(const nlohmann::json& source, CertStore& record) {
    kCertStoreSchema.read(source, record);
    // Both lists are read before failing, so the record holds all that could
    // be read; the failure then keeps a store from opening a document it would
    // lose part of at its next save.
    const bool certificatesRead = readListIfPresent("certificates", record.certificates, source);
    // Kept as a statement of its own: inside the condition below, || would skip this read whenever
    // the certificates had failed, and the pairs would be lost from the record.
    const bool pairsRead = readListIfPresent("kvp", record.kvp, source);
    if (!certificatesRead || !pairsRead) {
        throw RequiredKeyMissing();
    }
}
void to_json(nlohmann::json& target, const CertStore& record) {
    kCertStoreSchema.write(target, record);
}

// An element written without its certificate text can be read back, since that field is not
// required.
void from_json(const nlohmann::json& source, CertStoreCertificateElement& record) {
    kCertStoreCertificateElementSchema.read(source, record);
}
void to_json(nlohmann::json& target, const CertStoreCertificateElement& record) {
    kCertStoreCertificateElementSchema.write(target, record);
}

// Unlike the store document, a list here that cannot be read raises no error, because the table's
// if-present rule does not report it.
void from_json(const nlohmann::json& source, CertStoreDescriptor& record) {
    kCertStoreDescriptorSchema.read(source, record);
}
void to_json(nlohmann::json& target, const CertStoreDescriptor& record) {
    kCertStoreDescriptorSchema.write(target, record);
}

// Registers the outer records and the ones nested in them, so the descriptions of both lists'
// elements are in the catalog as well.
void describeCertStoreRecords(RecordCatalog& catalog) {
    kCertStoreDescriptorSchema.describeTo(catalog, "CertStoreDescriptor", "The descriptor of an open store.");
    kCertStoreCertificateElementSchema.describeTo(catalog, "CertStoreCertificateElement",
                                                  "One certificate of a store as the descriptor reports it.");
    kCertStoreSchema.describeTo(catalog, "CertStore", "The document of a store file.");
    kCertificateSchema.describeTo(catalog, "CertStoreCertificate", "One element of a store document.");
    kKvPairSchema.describeTo(catalog, "KvPair", "One key and value kept in a store file.");
}

}  // namespace ConfigurationObjects
