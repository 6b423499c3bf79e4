// Reads the JSON texts that the library hands ocstool: the certificate-store
// descriptor and certificate descriptors. ocstool works through the C
// interface only, so it reads these texts itself, with the same rules as the
// library's records: the text must parse as a JSON object, every key is
// optional, and a key present with a value of the wrong kind makes the text
// unreadable.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ocstool {

struct StoreElement {
    std::string id;
    bool hasPrivateKey = false;
    std::string tags;
    std::string certificatePem;
};

struct StoreDescriptor {
    std::string id;
    std::string fileName;
    std::int32_t version = 0;
    std::vector<StoreElement> elements;
};

// The parts of a certificate descriptor that `show` prints.
struct CertificateSummary {
    std::string serial;
    std::string subject;
    std::string issuer;
    bool selfSigned = false;
    std::int32_t version = 0;
    std::string notBefore;
    std::string notAfter;
};

// False when `text` is unreadable; `descriptor` then holds nothing useful.
bool readStoreDescriptor(std::string_view text, StoreDescriptor& descriptor);

// `text` as a JSON array (false when it is not one), its entries unread.
bool readJsonArray(std::string_view text, std::vector<nlohmann::json>& entries);

// One entry of that array; false when it is unreadable.
bool readCertificateSummary(const nlohmann::json& entry, CertificateSummary& summary);

}  // namespace ocstool
