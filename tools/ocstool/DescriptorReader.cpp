/*
 * Turns JSON texts into plain structures, checking the kind of each value before it is converted.
 * The store descriptor is read in one call, its elements included; an array is first split into
 * entries, which readCertificateSummary then takes one at a time, so a caller can treat one
 * unreadable entry apart from the others. Parse errors and wrong kinds come back as false, not as
 * exceptions.
 */
#include "DescriptorReader.h"

#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

namespace ocstool {
namespace {

using nlohmann::json;

// Reads `key` of `object` into `out` when present. False when the value is
// of another kind than `out` (a number for a text, a text for a number...).
template <class T>
bool readOptional(const json& object, const char* key, T& out) {
    const auto it = object.find(key);
    // A missing key leaves `out` as it was, but a key present with null fails the kind test below.
    if (it == object.end()) {
        return true;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) {
            return false;
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) {
            return false;
        }
    } else {
        if (!it->is_number_integer()) {
            return false;
        }
    }
    try {
        out = it->get<T>();
    } catch (const json::exception&) {
        return false;
    }
    return true;
}

bool parseObject(std::string_view text, json& value) {
    // The false argument turns exceptions off: invalid text gives a discarded value, which is not
    // an object.
    value = json::parse(text, nullptr, false);
    return value.is_object();
}

bool readElement(const json& entry, StoreElement& element) {
    // is_object() must come first: find() on a number or a text finds nothing, so such an entry
    // would pass as an element with defaults.
    return entry.is_object() && readOptional(entry, "id", element.id) &&
           readOptional(entry, "hasPrivateKey", element.hasPrivateKey) && readOptional(entry, "tags", element.tags) &&
           readOptional(entry, "certificatePem", element.certificatePem);
}

}  // namespace

bool readStoreDescriptor(std::string_view text, StoreDescriptor& descriptor) {
    descriptor = StoreDescriptor();
    json value;
    if (!parseObject(text, value) || !readOptional(value, "id", descriptor.id) ||
        !readOptional(value, "fileName", descriptor.fileName) || !readOptional(value, "version", descriptor.version)) {
        return false;
    }
    const auto certificates = value.find("certificates");
    if (certificates == value.end()) {
        return true;
    }
    if (!certificates->is_array()) {
        return false;
    }
    for (const json& entry : *certificates) {
        StoreElement element;
        // One bad entry fails the whole descriptor, though elements read before it stay in
        // `descriptor`.
        if (!readElement(entry, element)) {
            return false;
        }
        descriptor.elements.push_back(std::move(element));
    }
    return true;
}

bool readJsonArray(std::string_view text, std::vector<json>& entries) {
    entries.clear();
    json value = json::parse(text, nullptr, false);
    if (!value.is_array()) {
        return false;
    }
    for (json& entry : value) {
        entries.push_back(std::move(entry));
    }
    return true;
}

bool readCertificateSummary(const json& entry, CertificateSummary& summary) {
    summary = CertificateSummary();
    return entry.is_object() && readOptional(entry, "serial", summary.serial) &&
           readOptional(entry, "subject", summary.subject) && readOptional(entry, "issuer", summary.issuer) &&
           readOptional(entry, "selfSigned", summary.selfSigned) && readOptional(entry, "version", summary.version) &&
           readOptional(entry, "notBefore", summary.notBefore) && readOptional(entry, "notAfter", summary.notAfter);
}

}  // namespace ocstool
