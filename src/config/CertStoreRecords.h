// The records of the certificate store: the document kept (encrypted) in a
// store file, and the descriptor the store reports to the host and to ocstool.
// The store and its file format live in the certificate-store layer; these
// records only carry the data.
//
// Elements hold private keys: log these records' texts only through
// config/Redaction.h.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// One key/value pair of a store. Nothing in the system adds pairs; pairs read
// from a file are kept, reported and written back.
class KvPair : public ConfigurationObjectBase {
public:
    std::string key;
    std::string value;
};

// One element of a store document.
class CertStoreCertificate : public ConfigurationObjectBase {
public:
    // Unique within a store; compared exactly. Required when read.
    std::string id;
    // Required when read.
    std::string certificatePem;
    // Empty when the element has no key.
    std::string privateKeyPem;
    // Tag names separated by any of space, ',', ';' and tab.
    std::string tags;
};

// The document of a store file.
class CertStore : public ConfigurationObjectBase {
public:
    // Empties the id and both lists.
    void clear();
    // False for a null, empty or unparsable text (record untouched), and also
    // when "certificates" or "kvp" is present but is not an array or holds an
    // element that cannot be read (an element without a text "id" or
    // "certificatePem"): such a document is corrupt, and opening it anyway
    // would drop the element at the next save. The list at fault is then empty
    // and the rest of the document read.
    bool deserialize(const char* text) { return deserializeAs<CertStore>(text); }
    // The document's text ("certificates", "id", "kvp"; compact for indent <
    // 0). "{}" only on failure (a text that is not UTF-8), which a store must
    // not write.
    std::string serialize(int indent) const { return serializeAs<CertStore>(indent); }

    std::string id;
    std::vector<CertStoreCertificate> certificates;
    std::vector<KvPair> kvp;
};

// One certificate of a store as the descriptor reports it.
class CertStoreCertificateElement : public ConfigurationObjectBase {
public:
    std::string id;
    bool hasPrivateKey = false;
    std::string tags;
    // Written only when not empty; the store fills it when asked to include
    // the certificates.
    std::string certificatePem;
};

// The descriptor of an open store.
class CertStoreDescriptor : public ConfigurationObjectBase {
public:
    // Empties both texts and both lists, zeroes version and flags.
    void clear();
    // False for a null, empty or unparsable text (record untouched).
    bool deserialize(const char* text) { return deserializeAs<CertStoreDescriptor>(text); }
    // Compact text for indent < 0; "{}" on failure (a text that is not UTF-8).
    std::string serialize(int indent) const { return serializeAs<CertStoreDescriptor>(indent); }

    std::string id;
    // The file the store was opened from.
    std::string fileName;
    // The store file's format version and flags bytes.
    std::int32_t version = 0;
    std::int32_t flags = 0;
    // In the store's order.
    std::vector<CertStoreCertificateElement> certificates;
    std::vector<KvPair> kvp;
};

void from_json(const nlohmann::json& source, KvPair& record);
void to_json(nlohmann::json& target, const KvPair& record);
// Throws RequiredKeyMissing (config/RecordFields.h) when "id" or
// "certificatePem" is absent or not a text.
void from_json(const nlohmann::json& source, CertStoreCertificate& record);
void to_json(nlohmann::json& target, const CertStoreCertificate& record);
// Throws RequiredKeyMissing when a list is unreadable (see deserialize).
void from_json(const nlohmann::json& source, CertStore& record);
void to_json(nlohmann::json& target, const CertStore& record);
void from_json(const nlohmann::json& source, CertStoreCertificateElement& record);
void to_json(nlohmann::json& target, const CertStoreCertificateElement& record);
void from_json(const nlohmann::json& source, CertStoreDescriptor& record);
void to_json(nlohmann::json& target, const CertStoreDescriptor& record);

}  // namespace ConfigurationObjects
